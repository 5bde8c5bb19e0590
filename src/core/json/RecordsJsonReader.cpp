#include "RecordsJson.h"

#include "Errors.h"
#include "JsonScanner.h"

#include <array>
#include <cstring>
#include <iterator>
#include <string_view>

namespace RecordsJson {

// How the reader fills a Value, which shows its parts only for reading.
struct ValueBuilder {
    static void set(Value& v, Value::Type type) { v.m_type = type; }
    static void setBool(Value& v, bool b)
    {
        v.m_type = Value::Type::Bool;
        v.m_bool = b;
    }
    static void setString(Value& v, QString text)
    {
        v.m_type = Value::Type::String;
        v.m_text = std::move(text);
    }
    static void setNumber(Value& v, QByteArray literal)
    {
        v.m_type = Value::Type::Double;
        v.m_literal = std::move(literal);
    }
    static Value& addElement(Value& array) { return array.m_elements.emplace_back(); }
    static Value::Member& addMember(Value& object) { return object.m_members.emplace_back(); }
};

namespace {

// Declaration order: the first missing or mistyped member in this order is reported.
struct InField {
    const char* key;
    qsizetype length;
    QString VaultRecord::*member;
    bool optional;
};
constexpr auto kInFields = [] {
    std::array<InField, std::size(kVaultRecordFields)> fields {};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const VaultRecordField& field = kVaultRecordFields[i];
        fields[i] = {field.name.data(), qsizetype(field.name.size()), field.member, field.optional};
    }
    return fields;
}();
constexpr int kFieldCount = int(std::size(kInFields));

// A few categories serve many records, and an import stamps them all alike: equal
// texts of these fields share one string instead of an allocation each. How many
// recent values each field remembers.
constexpr int kMaxRecentSlots = 4;
constexpr auto kRecentSlots = [] {
    std::array<int, kFieldCount> count{};
    for (int f = 0; f < kFieldCount; ++f) {
        const std::string_view name(kInFields[f].key, size_t(kInFields[f].length));
        count[size_t(f)] = name == "category" ? kMaxRecentSlots : name == "updated" ? 1 : 0;
    }
    return count;
}();

class Reader : public Scanner {
public:
    Reader(const char* data, qsizetype size, QString subject = QStringLiteral("记录列表"))
        : Scanner(data, size, std::move(subject))
    {
    }

    // A text that must be one object: the named members' last values.
    std::optional<QList<MemberValue>> runObject(const QList<QLatin1String>& names)
    {
        QList<MemberValue> values(names.size());
        if (!readTopLevel('{', [&] { readMembers(names, values); }))
            return std::nullopt;
        return values;
    }

    // A text that must be one array or object, as a tree.
    Value runValue()
    {
        if (m_end - m_p > 3 && m_p[0] == 0xEF && m_p[1] == 0xBB && m_p[2] == 0xBF)
            m_p += 3;
        const uchar* at = m_p;
        if (!skipSpace() || (*m_p != '[' && *m_p != '{'))
            fail(QJsonParseError::IllegalValue, at);
        Value value;
        readValue(value);
        if (skipSpace())
            fail(QJsonParseError::GarbageAtEnd, m_p);
        return value;
    }

    QList<VaultRecord> run()
    {
        return finish(readTopLevel('[', [this] { readList(); }));
    }

private:
    enum class Shape { NotObject, Missing, NotString };

    QList<VaultRecord> finish(bool isArray)
    {
        // Syntax first, then the shape: the same order as parsing a whole document and then checking it.
        if (!isArray)
            throw DecodingError(QStringLiteral("记录列表不是 JSON 数组"));
        if (m_badIndex >= 0)
            throw shapeError();
        return std::move(m_records);
    }

    DecodingError shapeError() const
    {
        const QString where = QStringLiteral("记录列表第 %1 项").arg(m_badIndex);
        switch (m_badShape) {
        case Shape::NotObject:
            return DecodingError(where + QStringLiteral("不是 JSON 对象"));
        case Shape::Missing:
            return DecodingError(
                QStringLiteral("%1缺少键 \"%2\"").arg(where, QLatin1String(kInFields[m_badField].key)));
        case Shape::NotString:
            break;
        }
        return DecodingError(
            QStringLiteral("%1的键 \"%2\" 不是字符串").arg(where, QLatin1String(kInFields[m_badField].key)));
    }

    void noteShape(qsizetype index, Shape shape, int field = 0)
    {
        if (m_badIndex >= 0)
            return;
        m_badIndex = index;
        m_badShape = shape;
        m_badField = field;
    }

    // readString() for a field whose values often repeat: a text written as one of
    // the field's recent values is that value, shared.
    QString readRepeated(int field)
    {
        bool plain = false;
        const uchar* q = findStringEnd(plain);
        const uchar* s = m_p;
        m_p = q + 1;
        const qsizetype length = q - s;
        Recent* const recent = m_recent[field];
        for (int k = 0; k < kRecentSlots[field]; ++k) {
            if (recent[k].length == length && std::memcmp(recent[k].raw, s, size_t(length)) == 0)
                return recent[k].value;
        }
        QString value = stringBetween(s, q, plain);
        uchar& next = m_nextRecent[field];
        recent[next] = {s, length, value};
        next = uchar((next + 1) % kRecentSlots[field]);
        return value;
    }

    static int fieldIndex(const uchar* s, qsizetype length)
    {
        for (int f = 0; f < kFieldCount; ++f) {
            if (kInFields[f].length == length && std::memcmp(kInFields[f].key, s, size_t(length)) == 0)
                return f;
        }
        return -1;
    }

    // A member name: the index of the record field it names, or -1.
    int readKey()
    {
        bool plain = false;
        const uchar* q = findStringEnd(plain);
        const uchar* s = m_p;
        if (plain) {
            m_p = q + 1;
            return fieldIndex(s, q - s);
        }
        const QString key = readString();
        for (int f = 0; f < kFieldCount; ++f) {
            if (key == QLatin1String(kInFields[f].key, kInFields[f].length))
                return f;
        }
        return -1;
    }

    // From just after '{' of element `index`. Once an element has failed, the
    // rest is only checked for syntax.
    void readRecord(qsizetype index)
    {
        const bool keep = m_badIndex < 0;
        QString values[kFieldCount];
        enum : uchar { Absent, String, Other };
        uchar state[kFieldCount] = {};
        QByteArray unknown;
        forEachMember([&] {
            const uchar* const nameStart = m_p - 1; // the opening quote
            const int field = readKey();
            const uchar* const nameEnd = m_p;
            memberValueStart();
            if (field >= 0 && *m_p == '"') {
                ++m_p;
                if (keep)
                    values[field] = kRecentSlots[field] ? readRepeated(field) : readString();
                else
                    skipString();
                state[field] = String; // a repeated member: the last one counts
            } else if (field >= 0) {
                skipValue();
                state[field] = Other;
            } else {
                // A member of a newer version: kept as written, name and value.
                const uchar* const valueStart = m_p;
                skipValue();
                if (keep)
                    keepUnknown(unknown, nameStart, nameEnd, valueStart);
            }
        });
        if (!keep)
            return;
        for (int f = 0; f < kFieldCount; ++f) {
            if (state[f] != String && !(state[f] == Absent && kInFields[f].optional)) {
                noteShape(index, state[f] == Absent ? Shape::Missing : Shape::NotString, f);
                return;
            }
        }
        VaultRecord& record = m_records.emplace_back();
        for (int f = 0; f < kFieldCount; ++f)
            record.*kInFields[f].member = std::move(values[f]);
        record.unknown = std::move(unknown);
    }

    // Appends `"name":value` from the text, the name and the value exactly as written.
    void keepUnknown(QByteArray& unknown, const uchar* nameStart, const uchar* nameEnd, const uchar* valueStart) const
    {
        const qsizetype nameLength = nameEnd - nameStart;
        const qsizetype valueLength = m_p - valueStart;
        const qsizetype at = unknown.size();
        const qsizetype comma = at > 0 ? 1 : 0;
        unknown.resize(at + comma + nameLength + 1 + valueLength);
        char* o = unknown.data() + at;
        if (comma)
            *o++ = ',';
        std::memcpy(o, nameStart, size_t(nameLength));
        o += nameLength;
        *o++ = ':';
        std::memcpy(o, valueStart, size_t(valueLength));
    }

    // From just after an opening quote: the index of the name it spells, or -1.
    int readName(const QList<QLatin1String>& names)
    {
        bool plain = false;
        const uchar* q = findStringEnd(plain);
        const uchar* s = m_p;
        if (plain) {
            m_p = q + 1;
            const QLatin1String key(reinterpret_cast<const char*>(s), q - s);
            for (qsizetype k = 0; k < names.size(); ++k)
                if (names[k] == key)
                    return int(k);
            return -1;
        }
        const QString key = readString();
        for (qsizetype k = 0; k < names.size(); ++k)
            if (key == names[k])
                return int(k);
        return -1;
    }

    // From just after '{' of the outer object.
    void readMembers(const QList<QLatin1String>& names, QList<MemberValue>& values)
    {
        forEachMember([&] {
            const int field = readName(names);
            memberValueStart();
            if (field < 0) {
                skipValue();
            } else {
                MemberValue& value = values[field];
                const uchar* start = m_p;
                const uchar c = *m_p;
                value.string.clear();
                value.literal.clear();
                if (c == '"') {
                    ++m_p;
                    value.string = readString();
                    value.kind = MemberValue::Kind::String;
                } else {
                    skipValue();
                    // Whatever skipValue took for a number and accepted is one.
                    const bool number = c != 'n' && c != 't' && c != 'f' && c != '[' && c != '{';
                    value.kind = number ? MemberValue::Kind::Number : MemberValue::Kind::Other;
                    if (c != '[' && c != '{')
                        value.literal = QByteArray(reinterpret_cast<const char*>(start), m_p - start);
                }
            }
        });
    }

    // From the first character of a value (m_p < m_end) to just after it.
    void readValue(Value& value)
    {
        const uchar* start = m_p;
        switch (*m_p) {
        case '"':
            ++m_p;
            ValueBuilder::setString(value, readString());
            return;
        case '[':
            ++m_p;
            ValueBuilder::set(value, Value::Type::Array);
            forEachElement([&](qsizetype) { readValue(ValueBuilder::addElement(value)); });
            return;
        case '{':
            ++m_p;
            ValueBuilder::set(value, Value::Type::Object);
            forEachMember([&] {
                Value::Member& member = ValueBuilder::addMember(value);
                member.name = readString();
                memberValueStart();
                readValue(member.value);
            });
            return;
        default:
            break;
        }
        skipValue();
        switch (*start) {
        case 'n':
            ValueBuilder::set(value, Value::Type::Null);
            break;
        case 't':
        case 'f':
            ValueBuilder::setBool(value, *start == 't');
            break;
        default: // whatever skipValue took for a number and accepted is one
            ValueBuilder::setNumber(value, QByteArray(reinterpret_cast<const char*>(start), m_p - start));
            break;
        }
    }

    // From just after the outer '['.
    void readList()
    {
        forEachElement([this](qsizetype index) { readListElement(index); });
    }

    void readListElement(qsizetype index)
    {
        if (*m_p == '{') {
            ++m_p;
            readRecord(index);
        } else {
            skipValue();
            noteShape(index, Shape::NotObject);
        }
    }

    QList<VaultRecord> m_records;
    qsizetype m_badIndex = -1;
    Shape m_badShape = Shape::NotObject;
    int m_badField = 0;
    // Recent values of the fields that remember some, as written and as read.
    struct Recent {
        const uchar* raw = nullptr;
        qsizetype length = -1;
        QString value;
    };
    Recent m_recent[kFieldCount][kMaxRecentSlots];
    uchar m_nextRecent[kFieldCount] = {};
};

} // namespace

QList<VaultRecord> read(const char* data, qsizetype size)
{
    return Reader(data, size).run();
}

std::optional<QList<MemberValue>> readObjectMembers(const char* data, qsizetype size,
                                                    const QList<QLatin1String>& names, const QString& subject)
{
    return Reader(data, size, subject).runObject(names);
}

const Value& Value::value(QStringView name) const
{
    static const Value undefined;
    for (auto it = m_members.rbegin(); it != m_members.rend(); ++it) {
        if (it->name == name)
            return it->value;
    }
    return undefined;
}

Value readValue(const char* data, qsizetype size, const QString& subject)
{
    return Reader(data, size, subject).runValue();
}

} // namespace RecordsJson
