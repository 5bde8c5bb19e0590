#pragma once

#include "VaultRecord.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

// A command line that cannot be run as written; the program ends with status 2.
class UsageError : public std::exception {
public:
    explicit UsageError(QString message) : m_message(std::move(message)) {}
    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return "usage error"; }

private:
    QString m_message;
};

// One parsed user command: `kestrune NAME [options] [operands]`.
struct CommandArgs {
    enum class Kind { Run, Help, Version };
    Kind kind = Kind::Run;
    QString name;
    QStringList operands;
    // Option name without the leading "--"; flags map to an empty text.
    QMap<QString, QString> options;

    bool has(const QString& option) const { return options.contains(option); }
    std::optional<QString> value(const QString& option) const;
};

// The settings `config set` changes, named by their place in the configuration file.
const QStringList& configKeys();
// The record fields `show --field` accepts, in the record's order.
const QStringList& recordFieldNames();
// The fields `add` and `edit` take as --NAME TEXT: the editable ones but the masked ones
// (the secret comes from --generate or --secret-stdin).
bool isTextOption(const VaultRecordField& field);

// Parses the arguments after the program path. Options take "--name value" or
// "--name=value"; "--" ends the options. Throws UsageError.
CommandArgs parseCommandArgs(const QStringList& args);

// The text of `kestrune --help`.
QString usageText();
