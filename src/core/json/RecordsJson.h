#pragma once

// The JSON text of the records list, of envelopes and of gist bodies, written and
// read without building a QJsonDocument. Two reasons: the writer builds the whole
// plaintext in one buffer of exactly known size, which the cipher seals in place
// and wipes afterwards (a QJsonDocument leaves copies of every secret behind), and
// it is faster: at 10000 records about 30x in writing and 4x in reading (bench_core).
// The output is byte for byte what QJsonDocument's compact writer gives for the
// same array of objects (a record's unknown members follow its known ones, as
// read, where QJsonDocument would sort them in); the reader accepts and refuses exactly what
// QJsonDocument::fromJson followed by the strict member checks would.

#include "VaultRecord.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace RecordsJson {

// Compact JSON array of the records followed by `spare` bytes of room (zeroed),
// so a caller can append to the text without reallocating.
QByteArray write(const QList<VaultRecord>& records, qsizetype spare = 0);

// Throws DecodingError naming the position of a syntax error, or the first
// element and member that is missing or not a string. No partial list. Members
// that are no record field are kept in the record's `unknown`, as written.
QList<VaultRecord> read(const char* data, qsizetype size);

// One member of a JSON object as read: its kind, the decoded text of a string,
// the literal of a number, true, false or null as written.
struct MemberValue {
    enum class Kind : quint8 { Absent, String, Number, Other };
    Kind kind = Kind::Absent;
    QString string;
    QByteArray literal;
};

// Reads a text that must be a single JSON object and returns the named members'
// values, in the order of `names` (a repeated member counts by its last
// occurrence; others are only checked for syntax). A syntax error throws
// DecodingError "<subject>不是有效的 JSON（位置 …）"; a valid text that is not an
// object gives nullopt.
std::optional<QList<MemberValue>> readObjectMembers(const char* data, qsizetype size,
                                                    const QList<QLatin1String>& names, const QString& subject);

// A JSON value as read, for answers whose shape is checked member by member
// (gists): a light tree whose strings are decoded once, straight into QString.
// It answers the questions QJsonValue, QJsonObject and QJsonArray answer, with
// their results, so one decoder serves both: objects keep every member in the
// order of the text and value() finds a repeated name's last one, as QJsonObject
// keeps it; a value of another type reads as an empty object or array.
class Value {
public:
    enum class Type : quint8 { Undefined, Null, Bool, Double, String, Array, Object };
    struct Member;

    Type type() const { return m_type; }
    bool isUndefined() const { return m_type == Type::Undefined; }
    bool isNull() const { return m_type == Type::Null; }
    bool isBool() const { return m_type == Type::Bool; }
    bool isDouble() const { return m_type == Type::Double; }
    bool isString() const { return m_type == Type::String; }
    bool isArray() const { return m_type == Type::Array; }
    bool isObject() const { return m_type == Type::Object; }

    bool toBool(bool defaultValue = false) const { return m_type == Type::Bool ? m_bool : defaultValue; }
    QString toString() const { return m_type == Type::String ? m_text : QString(); }
    // A number as written.
    QByteArray literal() const { return m_type == Type::Double ? m_literal : QByteArray(); }
    const Value& toObject() const { return *this; }
    const Value& toArray() const { return *this; }

    // The last member called `name`; an undefined value when there is none.
    const Value& value(QStringView name) const;
    const std::vector<Member>& members() const { return m_members; }
    // The elements of an array.
    std::vector<Value>::const_iterator begin() const { return m_elements.begin(); }
    std::vector<Value>::const_iterator end() const { return m_elements.end(); }

private:
    friend struct ValueBuilder;
    Type m_type = Type::Undefined;
    bool m_bool = false;
    QString m_text;
    QByteArray m_literal;
    std::vector<Value> m_elements;
    std::vector<Member> m_members;
};

struct Value::Member {
    QString name;
    Value value;
};

// Reads a text that must be a single JSON array or object, accepting and refusing
// what QJsonDocument::fromJson does. A syntax error throws DecodingError
// "<subject>不是有效的 JSON（位置 …）".
Value readValue(const char* data, qsizetype size, const QString& subject);

// Appends `text` as a quoted JSON string, escaped as QJsonDocument's compact writer does.
void appendString(QByteArray& out, const QString& text);

} // namespace RecordsJson
