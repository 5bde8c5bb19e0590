/*
 * Turns vault records into KeePass XML or KeePassXC CSV bytes, passwords as plain text. For XML,
 * keepassXml() first sorts the records into a tree of GroupNode by the parts of their category,
 * and writeGroup() then walks the tree, because a group element has to enclose its entries and
 * subgroups. The CSV needs no tree, since each row carries its full group path. Both put
 * kRootGroupName on top, the level that the importer's categoryFromPath() takes off again.
 */
#include "ExportFormats.h"

#include "Csv.h"

#include <QMap>
#include <QUuid>
#include <QXmlStreamWriter>
#include <memory>

namespace Transfer {

namespace {

// The record's id as a KeePass UUID (Base64 of its 16 bytes); a fresh one when the id is no UUID.
QString entryUuid(const QString& id)
{
    QUuid uuid = QUuid::fromString(id);
    if (uuid.isNull())
        uuid = QUuid::createUuid();
    return QString::fromLatin1(uuid.toRfc4122().toBase64());
}

// One level of the category tree. The map keeps subgroups sorted by name; `entries` points into
// the list given to keepassXml(), so that list must stay alive and unchanged while the tree is in
// use.
struct GroupNode {
    QMap<QString, std::shared_ptr<GroupNode>> children;
    QList<const VaultRecord*> entries;
};

void writeString(QXmlStreamWriter& xml, const QString& key, const QString& value, bool protect = false)
{
    xml.writeStartElement(QStringLiteral("String"));
    xml.writeTextElement(QStringLiteral("Key"), key);
    xml.writeStartElement(QStringLiteral("Value"));
    // A hint to the reading program only: the value below is still written in clear.
    if (protect)
        xml.writeAttribute(QStringLiteral("ProtectInMemory"), QStringLiteral("True"));
    xml.writeCharacters(value);
    xml.writeEndElement();
    xml.writeEndElement();
}

// The one given time serves as modification, creation and access time alike.
void writeTimes(QXmlStreamWriter& xml, const QString& when)
{
    xml.writeStartElement(QStringLiteral("Times"));
    xml.writeTextElement(QStringLiteral("LastModificationTime"), when);
    xml.writeTextElement(QStringLiteral("CreationTime"), when);
    xml.writeTextElement(QStringLiteral("LastAccessTime"), when);
    xml.writeTextElement(QStringLiteral("Expires"), QStringLiteral("False"));
    xml.writeEndElement();
}

void writeGroup(QXmlStreamWriter& xml, const QString& name, const GroupNode& node, const QString& now)
{
    xml.writeStartElement(QStringLiteral("Group"));
    // An empty id makes entryUuid() create one, so group UUIDs differ from export to export, while
    // entries whose id is a UUID keep theirs.
    xml.writeTextElement(QStringLiteral("UUID"), entryUuid(QString()));
    xml.writeTextElement(QStringLiteral("Name"), name);
    writeTimes(xml, now);
    for (const VaultRecord* r : node.entries) {
        xml.writeStartElement(QStringLiteral("Entry"));
        xml.writeTextElement(QStringLiteral("UUID"), entryUuid(r->id));
        writeTimes(xml, r->updated.isEmpty() ? now : r->updated);
        writeString(xml, QStringLiteral("Title"), r->title);
        writeString(xml, QStringLiteral("UserName"), r->username);
        writeString(xml, QStringLiteral("Password"), r->secret, true);
        writeString(xml, QStringLiteral("URL"), r->url);
        writeString(xml, QStringLiteral("Notes"), r->notes);
        xml.writeEndElement();
    }
    // Subgroups are written before this group's element is closed, which is what nests them.
    for (auto it = node.children.cbegin(); it != node.children.cend(); ++it)
        writeGroup(xml, it.key(), *it.value(), now);
    xml.writeEndElement();
}

} // namespace

std::optional<ExportFormat> exportFormatFromName(const QString& name)
{
    if (name == u"keepass-xml")
        return ExportFormat::KeePassXml;
    if (name == u"csv")
        return ExportFormat::KeePassXcCsv;
    return std::nullopt;
}

QByteArray keepassXml(const QList<VaultRecord>& records)
{
    GroupNode root;
    for (const VaultRecord& r : records) {
        // "Work/Mail" walks from the root to Work and on to Mail, making the nodes that are
        // missing; a record with an empty category stays at the root.
        GroupNode* node = &root;
        for (const QString& part : r.category.split(u'/', Qt::SkipEmptyParts)) {
            // operator[] adds a null pointer for a new name, and the reference lets the next lines
            // fill that same slot in the map.
            auto& child = node->children[part.trimmed()];
            if (!child)
                child = std::make_shared<GroupNode>();
            node = child.get();
        }
        node->entries.append(&r);
    }
    const QString now = nowTimestamp();
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    // A negative indent means tabs, here one per level.
    xml.setAutoFormattingIndent(-1);
    xml.writeStartDocument(QStringLiteral("1.0"), true);
    xml.writeStartElement(QStringLiteral("KeePassFile"));
    xml.writeStartElement(QStringLiteral("Meta"));
    xml.writeTextElement(QStringLiteral("Generator"), QStringLiteral("Kestrune"));
    xml.writeTextElement(QStringLiteral("DatabaseName"), QStringLiteral("芸笥"));
    xml.writeEndElement();
    xml.writeStartElement(QStringLiteral("Root"));
    writeGroup(xml, kRootGroupName, root, now);
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    return out;
}

QByteArray keepassxcCsv(const QList<VaultRecord>& records)
{
    QString out = Csv::quotedRow({QStringLiteral("Group"), QStringLiteral("Title"), QStringLiteral("Username"),
                                  QStringLiteral("Password"), QStringLiteral("URL"), QStringLiteral("Notes"),
                                  QStringLiteral("TOTP"), QStringLiteral("Icon"), QStringLiteral("Last Modified"),
                                  QStringLiteral("Created")});
    for (const VaultRecord& r : records) {
        // "Work/Mail" becomes "Passwords/Work/Mail", and an empty category just "Passwords".
        QStringList path {kRootGroupName};
        for (const QString& part : r.category.split(u'/', Qt::SkipEmptyParts))
            path.append(part.trimmed());
        // `updated` fills both time columns; unlike in the XML, an empty one stays empty instead
        // of becoming the current time.
        out += Csv::quotedRow({path.join(u'/'), r.title, r.username, r.secret, r.url, r.notes, QString(),
                               QStringLiteral("0"), r.updated, r.updated});
    }
    return out.toUtf8();
}

QByteArray exportRecords(const QList<VaultRecord>& records, ExportFormat format)
{
    return format == ExportFormat::KeePassXml ? keepassXml(records) : keepassxcCsv(records);
}

} // namespace Transfer
