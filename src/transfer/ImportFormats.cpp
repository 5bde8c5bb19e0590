/*
 * Turns the export files of other password managers into vault records. parseFile() reads a file
 * within the size limit and parse() picks the reader for its format, asking detect() when the
 * format is Auto. The CSV, KeePass XML and Bitwarden JSON readers each fill a VaultRecord, pass
 * leftover data to appendNoteLine() and the one-time code to applyTotp(), and end with finish(),
 * which adds the record to the result. A file that cannot be read as its format throws
 * ImportError, while a single bad entry is listed in `problems` and the rest goes on.
 */
#include "ImportFormats.h"

#include "Errors.h"
#include "Totp.h"

#include "Csv.h"
#include "ImportError.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUrl>
#include <QXmlStreamReader>
#include <functional>

namespace Transfer {

namespace {

// `name` is the plain ASCII key that formatFromName() matches; `title` is UTF-8 text for messages
// and has to be read with fromUtf8().
struct FormatInfo {
    Format format;
    const char* name;
    const char* title;
};

// The one table behind formatName(), formatTitle(), formatFromName() and formatNames(). A format
// without a row here gets an empty name and title and cannot be chosen by name.
constexpr FormatInfo kFormats[] = {
    {Format::Auto, "auto", "自动识别"},
    {Format::KeePassXcCsv, "keepassxc-csv", "KeePassXC CSV"},
    {Format::KeePassXml, "keepass-xml", "KeePass XML"},
    {Format::BitwardenJson, "bitwarden-json", "Bitwarden JSON"},
    {Format::BitwardenCsv, "bitwarden-csv", "Bitwarden CSV"},
    {Format::ChromiumCsv, "chromium-csv", "Chrome / Edge CSV"},
    {Format::FirefoxCsv, "firefox-csv", "Firefox CSV"},
};

const QString kNotUtf8 = QStringLiteral("不是有效的 UTF-8 文本");
const QString kUnknownFormat = QStringLiteral(
    "无法识别文件格式：支持 KeePassXC CSV、KeePass XML、Bitwarden JSON / CSV、Chrome / Edge CSV 和 Firefox CSV");
const QString kNothingToImport = QStringLiteral("空行：没有标题、账号、密码、网址或备注");

// The text of `bytes`, or ImportError at the line of the first byte that is not UTF-8.
QString decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return text;
    // Only reached on an error: the bytes are decoded again line by line to find the place.
    // Cutting at '\n' is sound because that byte never occurs inside a multi-byte UTF-8 sequence.
    // With the bad byte in the third line, two lines pass and `line` stands at 3.
    int line = 1;
    qsizetype start = 0;
    while (start <= bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        if (end < 0)
            end = bytes.size();
        QStringDecoder one(QStringDecoder::Utf8);
        // The decoder converts only when its result is turned into a QString, so this variable is
        // needed before hasError() means anything.
        const QString decoded = one(QByteArrayView(bytes).sliced(start, end - start));
        if (one.hasError())
            break;
        ++line;
        start = end + 1;
    }
    throw ImportError(line, kNotUtf8);
}

// The result is a view into `bytes`, which must outlive it.
QByteArrayView withoutBom(const QByteArray& bytes)
{
    QByteArrayView view(bytes);
    if (view.startsWith("\xEF\xBB\xBF"))
        view = view.sliced(3);
    return view;
}

QString lower(const QString& s)
{
    return s.trimmed().toLower();
}

// The header of a CSV file: its first row, names in lower case.
QStringList csvHeader(const QByteArray& bytes)
{
    const QByteArrayView view = withoutBom(bytes);
    // Only the first line is decoded, so detect() does not pay for the whole file. A '\r' left at
    // its end is harmless, as Csv::parse() takes it for a row end.
    qsizetype end = view.indexOf('\n');
    if (end < 0)
        end = view.size();
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString first = utf8(view.sliced(0, end));
    QStringList names;
    // Text that is no CSV may break the quoting rules. It then yields no names, and detect() goes
    // on to report an unknown format instead of a quoting error.
    try {
        const QList<Csv::Row> rows = Csv::parse(first);
        if (!rows.isEmpty())
            for (const QString& f : rows.first().fields)
                names.append(lower(f));
    } catch (const ImportError&) {
    }
    return names;
}

// Extra columns do not matter. `header` must already be in lower case, like the names asked for.
bool hasAll(const QStringList& header, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (!header.contains(QLatin1String(n)))
            return false;
    return true;
}

// A category from a group path: the root group's own name is no category.
QString categoryFromPath(const QStringList& path)
{
    // The first element is the root group: "Passwords/Work/Mail" gives "Work/Mail", and the root
    // alone gives an empty category.
    return path.mid(1).join(u'/');
}

// A category alone does not make an entry. The readers put unknown columns and custom fields into
// the notes before this check, so a row whose only text stood there is kept.
bool isEmptyEntry(const VaultRecord& r)
{
    return r.title.isEmpty() && r.username.isEmpty() && r.secret.isEmpty() && r.url.isEmpty() && r.notes.isEmpty();
}

// Gives the record its title when the source had none, and keeps it when there is something in it.
void finish(Parsed& out, VaultRecord r, int line)
{
    if (isEmptyEntry(r)) {
        out.problems.append({line, kNothingToImport});
        return;
    }
    // A title of spaces alone also counts as missing here, although isEmptyEntry() let it pass.
    if (r.title.trimmed().isEmpty())
        r.title = fallbackTitle(r);
    out.entries.append({std::move(r), line});
}

// ---- CSV formats ----

struct CsvColumns {
    Format format;
    // The least a header must have, in lower case because it is compared with lowered names. The
    // list does not own its strings' array: a copy of this struct shares the array of the constant
    // it was made from.
    std::initializer_list<const char*> required;
    // Read into fields or of no use to the user (times, icons, ids): not added to the notes.
    std::initializer_list<const char*> known;
};

const CsvColumns kKeePassXcColumns {Format::KeePassXcCsv,
                                    {"group", "title", "username", "password", "url", "notes"},
                                    {"group", "title", "username", "password", "url", "notes", "totp", "icon",
                                     "last modified", "created"}};
// "fields" counts as known because parseCsv() adds its lines to the notes itself; as an unknown
// column it would appear there twice.
const CsvColumns kBitwardenColumns {Format::BitwardenCsv,
                                    {"name", "login_uri", "login_username", "login_password"},
                                    {"folder", "favorite", "type", "name", "notes", "fields", "reprompt", "login_uri",
                                     "login_username", "login_password", "login_totp"}};
const CsvColumns kChromiumColumns {Format::ChromiumCsv, {"name", "url", "username", "password"},
                                   {"name", "url", "username", "password", "note", "notes"}};
// The columns "httprealm" and "formactionorigin", by which detect() knows this format, are left
// out of the known ones, so a filled one ends up in the notes.
const CsvColumns kFirefoxColumns {Format::FirefoxCsv, {"url", "username", "password"},
                                  {"url", "username", "password", "guid", "timecreated", "timelastused",
                                   "timepasswordchanged"}};

// Only for CSV formats: anything not named here is treated as Firefox.
const CsvColumns& columnsOf(Format f)
{
    switch (f) {
    case Format::KeePassXcCsv:
        return kKeePassXcColumns;
    case Format::BitwardenCsv:
        return kBitwardenColumns;
    case Format::ChromiumCsv:
        return kChromiumColumns;
    default:
        return kFirefoxColumns;
    }
}

// Works in two stages: the header is checked as a whole and throws when it does not fit the
// format, then each row is read on its own, and a row that does not fit becomes a problem without
// stopping the import.
Parsed parseCsv(const QByteArray& bytes, Format format)
{
    const QString text = decodeUtf8(bytes);
    const QList<Csv::Row> rows = Csv::parse(text);
    Parsed out;
    out.format = format;
    if (rows.isEmpty())
        throw ImportError(0, QStringLiteral("文件是空的"));
    const CsvColumns& columns = columnsOf(format);
    QStringList header;
    for (const QString& f : rows.first().fields)
        header.append(lower(f));
    // The missing columns are gathered first, so one message names them all.
    QStringList missing;
    for (const char* n : columns.required)
        if (!header.contains(QLatin1String(n)))
            missing.append(QLatin1String(n));
    if (!missing.isEmpty())
        throw ImportError(rows.first().line, QStringLiteral("表头不是 %1 的格式：缺少列 %2")
                                                 .arg(formatTitle(format), missing.join(QStringLiteral("、"))));
    // Kept in their original case to label the note lines of unknown columns; `header` has the
    // lowered names used for lookups.
    const QStringList originalNames = rows.first().fields;
    QList<QLatin1String> knownNames;
    for (const char* n : columns.known)
        knownNames.append(QLatin1String(n));

    for (qsizetype i = 1; i < rows.size(); ++i) {
        const Csv::Row& row = rows.at(i);
        QStringList fields = row.fields;
        // A trailing empty field some writers add is no column.
        while (fields.size() > header.size() && fields.last().isEmpty())
            fields.removeLast();
        // A row of another length is reported, not padded or cut, since its values could have
        // slipped into the wrong columns. The equal length also keeps fields.at() in get() and in
        // the loop over unknown columns within range.
        if (fields.size() != header.size()) {
            out.problems.append({row.line, QStringLiteral("有 %1 个字段，表头有 %2 个").arg(fields.size()).arg(header.size())});
            continue;
        }
        // Looks a column up by name, so the order of columns is free. A column the file lacks
        // gives an empty string, and of two with the same name the first counts.
        auto get = [&](const char* name) {
            const qsizetype at = header.indexOf(QLatin1String(name));
            return at >= 0 ? fields.at(at) : QString();
        };
        VaultRecord r;
        QString totp;
        QStringList extraUrls;
        QString fieldLines;
        switch (format) {
        case Format::KeePassXcCsv:
            r.category = categoryFromPath(get("group").split(u'/'));
            r.title = get("title");
            r.username = get("username");
            r.secret = get("password");
            r.url = get("url");
            r.notes = get("notes");
            totp = get("totp");
            break;
        case Format::BitwardenCsv: {
            const QString type = lower(get("type"));
            // A row without a type is read like a login.
            if (!type.isEmpty() && type != u"login" && type != u"note") {
                out.problems.append({row.line, QStringLiteral("不支持的条目类型“%1”").arg(get("type"))});
                // This continues the row loop, not the switch: the row is left out and the next
                // one read.
                continue;
            }
            // Taken whole, unlike the KeePassXC group, because no root name stands in front.
            r.category = get("folder");
            r.title = get("name");
            r.username = get("login_username");
            r.secret = get("login_password");
            r.notes = get("notes");
            totp = get("login_totp");
            // One cell may hold several addresses: "a.com, b.com" gives the record the URL a.com
            // and the notes a line "URL: b.com".
            QStringList uris = get("login_uri").split(u',', Qt::SkipEmptyParts);
            for (QString& u : uris)
                u = u.trimmed();
            if (!uris.isEmpty())
                r.url = uris.takeFirst();
            extraUrls = uris;
            fieldLines = get("fields");
            break;
        }
        case Format::ChromiumCsv:
            r.title = get("name");
            r.url = get("url");
            r.username = get("username");
            r.secret = get("password");
            // Either column name is accepted; when the header has both, "note" is read.
            r.notes = header.contains(QStringLiteral("note")) ? get("note") : get("notes");
            break;
        default: // Firefox
            // There is no title column here, so finish() derives the title from the address or the
            // user name.
            r.url = get("url");
            r.username = get("username");
            r.secret = get("password");
            break;
        }
        // Custom fields are already "name: value" lines.
        for (const QString& l : fieldLines.split(u'\n', Qt::SkipEmptyParts)) {
            if (!r.notes.isEmpty() && !r.notes.endsWith(u'\n'))
                r.notes.append(u'\n');
            r.notes.append(l);
        }
        for (const QString& u : std::as_const(extraUrls))
            appendNoteLine(r, QStringLiteral("URL"), u);
        // Columns the format does not know are carried into the notes under their own heading;
        // appendNoteLine() leaves out the empty ones.
        for (qsizetype c = 0; c < header.size(); ++c) {
            if (!knownNames.contains(header.at(c)))
                appendNoteLine(r, originalNames.at(c).trimmed(), fields.at(c));
        }
        // Has to come after the title is set, which Totp::normalize() is given, and before
        // finish(), because a key that cannot be used is added to the notes.
        applyTotp(r, totp);
        finish(out, std::move(r), row.line);
    }
    return out;
}

// ---- KeePass XML ----

struct XmlGroup {
    QString name;
    // Compared as text with the recycle bin's id, so both stay in the form the file has them.
    QString uuid;
};

// Reads the document in one forward pass. `groups` is the stack of groups open at the moment,
// outermost first: readGroup() pushes and pops, while readEntry() takes the category from it and
// inRecycleBin() searches it.
Parsed parseKeePassXml(const QByteArray& bytes)
{
    const QString text = decodeUtf8(bytes);
    QXmlStreamReader xml(text);
    Parsed out;
    out.format = Format::KeePassXml;
    QList<XmlGroup> groups;
    // Filled from Meta, so inRecycleBin() can only tell once Meta has been read, ahead of the
    // entries under Root.
    QString recycleBin;
    // Stays on unless the file says exactly "False", so a file without the setting still has its
    // recycle bin left out.
    bool recycleEnabled = true;
    bool sawRoot = false;

    // Returns the error for the caller to throw, with the line and message of the reader as they
    // stand at that moment.
    auto fail = [&xml]() -> ImportError {
        return ImportError(int(xml.lineNumber()), QStringLiteral("XML 无法解析：%1").arg(xml.errorString()));
    };
    auto inRecycleBin = [&] {
        if (!recycleEnabled || recycleBin.isEmpty() || recycleBin == u"AAAAAAAAAAAAAAAAAAAAAA==")
            return false;
        // The whole stack is searched, so an entry in a subgroup of the recycle bin counts as
        // deleted too.
        for (const XmlGroup& g : std::as_const(groups))
            if (g.uuid == recycleBin)
                return true;
        return false;
    };

    // One <Entry>, the reader on its start; its <History> is skipped.
    auto readEntry = [&]() {
        // Noted before the children are read, since the reader is past the entry by the time a
        // problem is reported.
        const int line = int(xml.lineNumber());
        VaultRecord r;
        r.category = [&] {
            QStringList path;
            for (const XmlGroup& g : std::as_const(groups))
                path.append(g.name);
            return categoryFromPath(path);
        }();
        // Custom strings, tags and attachment names wait until the entry is fully read: a Notes
        // string that came later would overwrite lines already added to r.notes.
        QList<std::pair<QString, QString>> extras;
        QString totp, totpSettings, tags;
        QStringList attachments;
        bool protectedValue = false;
        // readNextStartElement() returns false at the end tag of the current element. Each branch
        // must therefore consume its child completely, by reading its text or skipping it, or the
        // loops would lose track of the nesting.
        while (xml.readNextStartElement()) {
            const QStringView name = xml.name();
            if (name == u"String") {
                QString key, value;
                while (xml.readNextStartElement()) {
                    if (xml.name() == u"Key") {
                        key = xml.readElementText();
                    } else if (xml.name() == u"Value") {
                        if (xml.attributes().value(QStringLiteral("Protected")) == u"True")
                            protectedValue = true;
                        value = xml.readElementText();
                    } else {
                        xml.skipCurrentElement();
                    }
                }
                // The pair is sorted only after both parts are read, so Key and Value may come in
                // either order.
                if (key == u"Title")
                    r.title = value;
                else if (key == u"UserName")
                    r.username = value;
                else if (key == u"Password")
                    r.secret = value;
                else if (key == u"URL")
                    r.url = value;
                else if (key == u"Notes")
                    r.notes = value;
                else if (key == u"otp" || key == u"TOTP Seed")
                    totp = value;
                else if (key == u"TOTP Settings")
                    totpSettings = value;
                else
                    extras.append({key, value});
            } else if (name == u"Tags") {
                tags = xml.readElementText();
            } else if (name == u"Binary") {
                // Only the attachment's name is taken, to tell the user in the notes what was left
                // behind.
                while (xml.readNextStartElement()) {
                    if (xml.name() == u"Key")
                        attachments.append(xml.readElementText());
                    else
                        xml.skipCurrentElement();
                }
            } else {
                xml.skipCurrentElement(); // History, Times, AutoType, ...
            }
        }
        // The loops above end on an XML error just as on an end tag; without this check half an
        // entry would be stored.
        if (xml.hasError())
            throw fail();
        // One protected value is enough to refuse the entry, whichever field it is in: its text is
        // encrypted and would otherwise be imported as if it were the real value.
        if (protectedValue) {
            out.problems.append({line, QStringLiteral("值是加密保存的：请用 KeePassXC 的“导出为 XML”导出")});
            return;
        }
        if (inRecycleBin()) {
            out.problems.append({line, QStringLiteral("在回收站里，未导入")});
            return;
        }
        for (const auto& [k, v] : std::as_const(extras))
            appendNoteLine(r, k, v);
        appendNoteLine(r, QStringLiteral("Tags"), tags);
        for (const QString& a : std::as_const(attachments))
            appendNoteLine(r, QStringLiteral("附件"), a + QStringLiteral("（未导入）"));
        applyTotp(r, totp);
        // Kept as a note even when applyTotp() took the seed, because nothing else here reads the
        // settings.
        appendNoteLine(r, QStringLiteral("TOTP Settings"), totpSettings);
        finish(out, std::move(r), line);
    };

    // <Group>: its name and UUID come before its entries and subgroups.
    std::function<void()> readGroup = [&]() {
        // Pushed blank and filled as Name and UUID arrive. A nested call removes its own group
        // before it returns, so last() is this group all through the loop. The lambda is held in a
        // std::function so that it can call itself.
        groups.append(XmlGroup {});
        while (xml.readNextStartElement()) {
            const QStringView name = xml.name();
            if (name == u"Name")
                groups.last().name = xml.readElementText();
            else if (name == u"UUID")
                groups.last().uuid = xml.readElementText();
            else if (name == u"Entry")
                readEntry();
            else if (name == u"Group")
                readGroup();
            else
                xml.skipCurrentElement();
        }
        groups.removeLast();
    };

    // Broken XML is told apart from well-formed XML with another root element, so that each gets
    // its own message.
    if (!xml.readNextStartElement() || xml.name() != u"KeePassFile") {
        if (xml.hasError())
            throw fail();
        throw ImportError(int(xml.lineNumber()), QStringLiteral("不是 KeePass XML：缺少 KeePassFile"));
    }
    while (xml.readNextStartElement()) {
        if (xml.name() == u"Meta") {
            while (xml.readNextStartElement()) {
                if (xml.name() == u"RecycleBinUUID")
                    recycleBin = xml.readElementText();
                else if (xml.name() == u"RecycleBinEnabled")
                    recycleEnabled = xml.readElementText() != u"False";
                else
                    xml.skipCurrentElement();
            }
        } else if (xml.name() == u"Root") {
            sawRoot = true;
            while (xml.readNextStartElement()) {
                if (xml.name() == u"Group")
                    readGroup();
                else
                    xml.skipCurrentElement();
            }
        } else {
            xml.skipCurrentElement();
        }
    }
    // Checked before sawRoot: a file broken off early is reported as unreadable XML, not as one
    // without Root. Entries gathered so far are dropped with the throw.
    if (xml.hasError())
        throw fail();
    if (!sawRoot)
        throw ImportError(int(xml.lineNumber()), QStringLiteral("不是 KeePass XML：缺少 Root"));
    return out;
}

// ---- Bitwarden JSON ----

QString jsonText(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toDouble());
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    // Null, arrays and objects give an empty text, which appendNoteLine() then leaves out.
    return {};
}

int lineAt(const QByteArray& bytes, qsizetype offset)
{
    return int(QByteArrayView(bytes).first(qBound<qsizetype>(0, offset, bytes.size())).count('\n')) + 1;
}

// The decoded text is thrown away: decodeUtf8() is called for its ImportError, which names the
// line of a bad byte before the JSON parser meets it. Problems carry the item's place in the list
// where the other readers give a line.
Parsed parseBitwardenJson(const QByteArray& bytes)
{
    (void)decodeUtf8(bytes);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(withoutBom(bytes).toByteArray(), &error);
    // The parser saw the bytes without the byte order mark, so its three bytes are added back
    // before counting in the original: offset 10 there is offset 13 here.
    if (error.error != QJsonParseError::NoError)
        throw ImportError(lineAt(bytes, error.offset + (bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0)),
                          QStringLiteral("JSON 无法解析：%1").arg(error.errorString()));
    const QJsonObject root = doc.object();
    // Tested before the items, so an encrypted export gets the message that helps, whether or not
    // it has an items array.
    if (root.value(QStringLiteral("encrypted")).toBool())
        throw ImportError(0, QStringLiteral("这是加密的 Bitwarden 导出：请在 Bitwarden 里选“.json”格式（不加密）重新导出"));
    if (!doc.isObject() || !root.value(QStringLiteral("items")).isArray())
        throw ImportError(0, QStringLiteral("不是 Bitwarden JSON：缺少 items"));
    // Folder names by id. An item whose folder id is not found here gets an empty category.
    QHash<QString, QString> folders;
    for (const QJsonValue& f : root.value(QStringLiteral("folders")).toArray())
        folders.insert(f.toObject().value(QStringLiteral("id")).toString(), f.toObject().value(QStringLiteral("name")).toString());
    Parsed out;
    out.format = Format::BitwardenJson;
    const QJsonArray items = root.value(QStringLiteral("items")).toArray();
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QJsonObject item = items.at(i).toObject();
        // JSON has no lines worth naming: the item's place in the list, from 1.
        const int place = int(i + 1);
        VaultRecord r;
        r.title = item.value(QStringLiteral("name")).toString();
        r.notes = item.value(QStringLiteral("notes")).toString();
        r.category = folders.value(item.value(QStringLiteral("folderId")).toString());
        // Type 1 is read as a login, 3 as a card and 4 as an identity; 2 has no part of its own
        // and uses only the members common to all. A missing type reads as 0 and is reported as
        // unsupported.
        const int type = item.value(QStringLiteral("type")).toInt();
        QString totp;
        if (type == 1) {
            const QJsonObject login = item.value(QStringLiteral("login")).toObject();
            r.username = login.value(QStringLiteral("username")).toString();
            r.secret = login.value(QStringLiteral("password")).toString();
            totp = login.value(QStringLiteral("totp")).toString();
            QStringList uris;
            // Empty addresses are dropped first, so the record's URL is the first filled one; the
            // others become "URL" lines in the notes.
            for (const QJsonValue& u : login.value(QStringLiteral("uris")).toArray()) {
                const QString uri = u.toObject().value(QStringLiteral("uri")).toString();
                if (!uri.isEmpty())
                    uris.append(uri);
            }
            if (!uris.isEmpty())
                r.url = uris.takeFirst();
            for (const QString& u : std::as_const(uris))
                appendNoteLine(r, QStringLiteral("URL"), u);
        } else if (type == 3 || type == 4) {
            // A card or an identity: every filled member as a line, nothing lost.
            const QJsonObject details =
                item.value(type == 3 ? QStringLiteral("card") : QStringLiteral("identity")).toObject();
            for (auto it = details.begin(); it != details.end(); ++it)
                appendNoteLine(r, it.key(), jsonText(it.value()));
        } else if (type != 2) {
            out.problems.append({place, QStringLiteral("条目 %1（%2）：不支持的类型 %3").arg(place).arg(r.title).arg(type)});
            continue;
        }
        // Runs for each supported type, after its own data, so custom fields stand below those
        // lines in the notes.
        for (const QJsonValue& f : item.value(QStringLiteral("fields")).toArray()) {
            const QJsonObject field = f.toObject();
            appendNoteLine(r, field.value(QStringLiteral("name")).toString(), jsonText(field.value(QStringLiteral("value"))));
        }
        applyTotp(r, totp);
        // finish() has the same test, but its message lacks the item's place; checking here first
        // puts the place into the text.
        if (isEmptyEntry(r)) {
            out.problems.append({place, QStringLiteral("条目 %1：%2").arg(place).arg(kNothingToImport)});
            continue;
        }
        finish(out, std::move(r), place);
    }
    return out;
}

} // namespace

QString formatName(Format format)
{
    for (const FormatInfo& f : kFormats)
        if (f.format == format)
            return QLatin1String(f.name);
    return {};
}

QString formatTitle(Format format)
{
    for (const FormatInfo& f : kFormats)
        if (f.format == format)
            return QString::fromUtf8(f.title);
    return {};
}

// The match is exact, case included. "auto" is a valid name and gives Format::Auto; only an
// unknown name gives none.
std::optional<Format> formatFromName(const QString& name)
{
    for (const FormatInfo& f : kFormats)
        if (name == QLatin1String(f.name))
            return f.format;
    return std::nullopt;
}

// In the order of the table, so "auto" comes first.
QStringList formatNames()
{
    QStringList out;
    for (const FormatInfo& f : kFormats)
        out.append(QLatin1String(f.name));
    return out;
}

// Judges by content alone and does not return Format::Auto: what it cannot place throws. The tests
// run from the clearest sign to the weakest.
Format detect(const QByteArray& bytes)
{
    const QByteArrayView view = withoutBom(bytes).trimmed();
    if (view.startsWith('<')) {
        // Only the first 4096 bytes are searched for the root element, room for an XML declaration
        // or comments in front without scanning a large file.
        if (view.first(qMin<qsizetype>(view.size(), 4096)).contains("<KeePassFile"))
            return Format::KeePassXml;
        throw ImportError(0, kUnknownFormat);
    }
    // Any JSON object goes to the Bitwarden reader, which says what is missing when it is
    // something else.
    if (view.startsWith('{'))
        return Format::BitwardenJson;
    const QStringList header = csvHeader(bytes);
    if (hasAll(header, kKeePassXcColumns.required))
        return Format::KeePassXcCsv;
    // One of these columns is enough. If others are missing, parseCsv() names them, which tells
    // the user more than "unknown format".
    if (header.contains(QStringLiteral("login_uri")) || header.contains(QStringLiteral("login_password")))
        return Format::BitwardenCsv;
    // The address, user name and password columns alone do not set Firefox apart from the other
    // formats, so it is recognised by columns of its own.
    if (header.contains(QStringLiteral("httprealm")) || header.contains(QStringLiteral("formactionorigin")))
        return Format::FirefoxCsv;
    if (hasAll(header, kChromiumColumns.required))
        return Format::ChromiumCsv;
    throw ImportError(0, kUnknownFormat);
}

Parsed parse(const QByteArray& bytes, Format format)
{
    if (format == Format::Auto)
        format = detect(bytes);
    switch (format) {
    case Format::KeePassXml:
        return parseKeePassXml(bytes);
    case Format::BitwardenJson:
        return parseBitwardenJson(bytes);
    // detect() has replaced Auto by now; the case leaves the switch for the throw below.
    case Format::Auto:
        break;
    // The remaining formats are all CSV. A new format that is not needs a case above, or it would
    // be read with the Firefox columns.
    default:
        return parseCsv(bytes, format);
    }
    throw ImportError(0, kUnknownFormat);
}

Parsed parseFile(const QString& path, Format format)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ImportError(0, QStringLiteral("无法读取文件 %1：%2").arg(path, file.errorString()));
    // Refuses a large file before any of it is loaded into memory.
    if (file.size() > kMaxImportBytes)
        throw ImportError(0, QStringLiteral("文件太大（%1 MB）：能导入的文件最大 %2 MB")
                                 .arg(file.size() / (1024 * 1024))
                                 .arg(kMaxImportBytes / (1024 * 1024)));
    // Read at most one byte past the limit: a file that grows meanwhile is still refused.
    const QByteArray bytes = file.read(kMaxImportBytes + 1);
    // read() does not throw, and a failure part way could pass for a shorter file, so the error
    // state is asked for.
    if (file.error() != QFileDevice::NoError)
        throw ImportError(0, QStringLiteral("无法读取文件 %1：%2").arg(path, file.errorString()));
    if (bytes.size() > kMaxImportBytes)
        throw ImportError(0, QStringLiteral("文件太大：能导入的文件最大 %1 MB").arg(kMaxImportBytes / (1024 * 1024)));
    return parse(bytes, format);
}

void appendNoteLine(VaultRecord& record, const QString& name, const QString& value)
{
    // An empty value adds no line at all, so callers can pass optional fields without checking
    // them.
    if (value.isEmpty())
        return;
    // Starts a new line only where one is needed: notes "pin" with URL and b.com become "pin",
    // line break, "URL: b.com". No break is left at the end.
    if (!record.notes.isEmpty() && !record.notes.endsWith(u'\n'))
        record.notes.append(u'\n');
    record.notes.append(name + QStringLiteral(": ") + value);
}

void applyTotp(VaultRecord& record, const QString& totp)
{
    const QString value = totp.trimmed();
    // A key the one-time code reads goes to its member; another program's own scheme (or
    // a second key) stays in the notes, so nothing is dropped.
    if (record.otp.isEmpty() && !value.isEmpty()) {
        // parse() is called only for the KrError it may raise. An error from either call leaves
        // record.otp as it was, and the value goes to the notes below.
        try {
            Totp::parse(value);
            record.otp = Totp::normalize(value, record.title);
            return;
        } catch (const KrError&) {
        }
    }
    appendNoteLine(record, QStringLiteral("TOTP"), value);
}

QString fallbackTitle(const VaultRecord& record)
{
    if (!record.url.trimmed().isEmpty()) {
        const QUrl url = QUrl::fromUserInput(record.url.trimmed());
        if (!url.host().isEmpty())
            return url.host();
        return record.url.trimmed();
    }
    if (!record.username.isEmpty())
        return record.username;
    // Reached when the record has neither address nor user name, for example a note without a
    // title.
    return QStringLiteral("未命名");
}

} // namespace Transfer
