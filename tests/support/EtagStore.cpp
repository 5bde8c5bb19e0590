/*
 * Keeps documents in memory by path and answers GET and PUT for them over loopback HTTP. A PUT
 * request ends in the same put() that a test calls directly, so both advance the path's generation
 * and with it the entity tag. serve() takes the document's presence and tag before it changes
 * anything, checks the preconditions against them, and only then writes.
 */
#include "EtagStore.h"

#include <QCryptographicHash>

EtagStore::EtagStore(QObject* parent)
    : QObject(parent)
    , m_http([this](const HttpRequest& r) { return serve(r); })
{
}

bool EtagStore::start()
{
    return m_http.start();
}

QString EtagStore::url(const QString& path) const
{
    return m_http.origin() + path;
}

void EtagStore::put(const QString& path, const QByteArray& bytes)
{
    m_docs.insert(path, bytes);
    m_generation[path] += 1;
}

std::optional<QByteArray> EtagStore::get(const QString& path) const
{
    if (!m_docs.contains(path))
        return std::nullopt;
    return m_docs.value(path);
}

QByteArray EtagStore::etagOf(const QString& path) const
{
    if (!m_docs.contains(path))
        return {};
    // The generation makes a rewrite with identical bytes yield a new tag: the same text stored as
    // generation 1 and then as generation 2 gives two tags.
    const QByteArray seed = path.toUtf8() + '#' + QByteArray::number(m_generation.value(path)) + m_docs.value(path);
    return '"' + QCryptographicHash::hash(seed, QCryptographicHash::Md5).toHex().left(16) + '"';
}

// A comma-separated list of entity tags (or "*") that names `etag`; strong comparison.
bool EtagStore::listMatches(const QByteArray& header, const QByteArray& etag)
{
    for (const QByteArray& item : header.split(',')) {
        const QByteArray t = item.trimmed();
        if (t == "*" || (!etag.isEmpty() && t == etag))
            return true;
    }
    return false;
}

HttpReply EtagStore::serve(const HttpRequest& request)
{
    HttpReply reply;
    reply.contentType = "application/json";
    const QString path = request.path;
    const bool exists = m_docs.contains(path);
    const QByteArray etag = etagOf(path);
    if (request.method == "GET") {
        if (!exists) {
            reply.status = 404;
            return reply;
        }
        if (m_etags) {
            reply.headers.append({"ETag", etag});
            const auto inm = request.header("If-None-Match");
            if (inm && listMatches(*inm, etag)) {
                reply.status = 304;
                return reply;
            }
        }
        reply.body = m_docs.value(path);
        return reply;
    }
    if (request.method == "PUT") {
        if (m_etags) {
            const auto im = request.header("If-Match");
            const auto inm = request.header("If-None-Match");
            // If-Match needs an existing document, hence the test of exists: listMatches() accepts
            // "*" even when the tag is empty.
            if ((im && (!exists || !listMatches(*im, etag))) || (inm && exists && listMatches(*inm, etag))) {
                reply.status = 412;
                return reply;
            }
        }
        put(path, request.body);
        // exists still holds the state before put(), which tells a create (201) from a replacement
        // (204).
        reply.status = exists ? 204 : 201;
        if (m_etags)
            reply.headers.append({"ETag", etagOf(path)});
        return reply;
    }
    reply.status = 405;
    return reply;
}
