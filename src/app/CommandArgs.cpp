/*
 * Turns the command-line words into a CommandArgs or throws UsageError at the first problem found.
 * Help and version are looked for first; then the command's row in a table of shapes decides which
 * words are flags, options with values or operands. The operand count is checked next, and the
 * rules for single commands and values come last because some of them index into the operands. The
 * options for record fields are derived from kVaultRecordFields, so add and edit follow that
 * table.
 */
#include "CommandArgs.h"

#include "ExportFormats.h"
#include "FrontCommand.h"
#include "ImportFormats.h"
#include "PasswordGenerator.h"

#include <QSet>
#include <algorithm>

namespace {

// What one command accepts. Option names are stored without their dashes; those in flags refuse a
// value and those in valued require one.
struct CommandShape {
    const char* name;
    QSet<QString> flags;
    QSet<QString> valued;
    int operands;            // exactly this many
    const char* operandName; // for the usage message
    int maxOperands = -1;    // when not -1: from `operands` up to this many
};

// Masked and non-editable fields are left out, so add and edit reject them as unknown options.
QSet<QString> textOptions()
{
    QSet<QString> out;
    for (const VaultRecordField& field : kVaultRecordFields) {
        if (isTextOption(field))
            out << QLatin1String(field.name);
    }
    return out;
}

const QSet<QString> kRecordOptions = textOptions() + QSet<QString> {QStringLiteral("password-file")};

// Built on the first call. The add and edit rows copy kRecordOptions, which must have been
// constructed by then.
const QList<CommandShape>& commandShapes()
{
    static const QList<CommandShape> shapes {
        {"list", {QStringLiteral("json")}, {QStringLiteral("password-file")}, 0, ""},
        {"show", {QStringLiteral("json")}, {QStringLiteral("field"), QStringLiteral("password-file")}, 1, "QUERY"},
        {"add", {QStringLiteral("generate"), QStringLiteral("secret-stdin"), QStringLiteral("json")}, kRecordOptions, 0, ""},
        {"edit", {QStringLiteral("generate"), QStringLiteral("secret-stdin"), QStringLiteral("json")}, kRecordOptions, 1, "QUERY"},
        {"rm", {QStringLiteral("yes")}, {QStringLiteral("password-file")}, 1, "QUERY"},
        {"otp", {QStringLiteral("json")}, {QStringLiteral("password-file")}, 1, "QUERY"},
        {"sync", {}, {QStringLiteral("password-file")}, 0, ""},
        {"generate", {QStringLiteral("no-symbols")}, {QStringLiteral("length")}, 0, ""},
        {"config", {}, {}, 0, "set KEY VALUE", 3},
        {"export", {}, {QStringLiteral("password-file"), QStringLiteral("format")}, 1, "FILE"},
        {"import", {QStringLiteral("yes"), QStringLiteral("dry-run"), QStringLiteral("update")},
         {QStringLiteral("password-file"), QStringLiteral("from")}, 1, "FILE"},
        {"passwd", {}, {QStringLiteral("password-file")}, 0, ""},
        {"history", {}, {QStringLiteral("page"), QStringLiteral("password-file")}, 0, ""},
        {"restore", {QStringLiteral("yes"), QStringLiteral("exact")}, {QStringLiteral("password-file")}, 1, "VERSION"},
        {"undelete", {}, {QStringLiteral("password-file")}, 1, "QUERY"},
    };
    return shapes;
}

// The pointer refers into the static list and stays valid until the program ends; an unknown name
// gives nullptr.
const CommandShape* findShape(const QString& name)
{
    for (const CommandShape& shape : commandShapes()) {
        if (name == QLatin1String(shape.name))
            return &shape;
    }
    return nullptr;
}

} // namespace

// Tells an absent option from one without text: a flag that was given yields an empty string, a
// missing one yields nullopt.
std::optional<QString> CommandArgs::value(const QString& option) const
{
    const auto it = options.constFind(option);
    if (it == options.constEnd())
        return std::nullopt;
    return *it;
}

// Holds every field, masked ones included, so show --field can name a field that add and edit do
// not take as an option.
const QStringList& recordFieldNames()
{
    static const QStringList names = [] {
        QStringList out;
        for (const VaultRecordField& field : kVaultRecordFields)
            out << QLatin1String(field.name);
        return out;
    }();
    return names;
}

const QStringList& configKeys()
{
    static const QStringList keys {
        QStringLiteral("provider"),    QStringLiteral("gitee.api"),  QStringLiteral("gitee.token"),
        QStringLiteral("github.api"),  QStringLiteral("github.token"), QStringLiteral("gitea.api"),
        QStringLiteral("gitea.token"), QStringLiteral("http.read"),  QStringLiteral("http.write"),
        QStringLiteral("http.method"), QStringLiteral("http.headers"),
    };
    return keys;
}

bool isTextOption(const VaultRecordField& field)
{
    // A secret on the command line would stay in the shell's history and in ps.
    return field.editable && !field.masked;
}

CommandArgs parseCommandArgs(const QStringList& args)
{
    CommandArgs out;
    // --help and --version win wherever they stand before "--".
    for (const QString& arg : args) {
        // The scan stops here, so "rm -- --help" keeps --help as an operand. It knows nothing of
        // option values: "add --title --help" asks for help.
        if (arg == u"--")
            break;
        if (arg == u"--help" || arg == u"-h") {
            out.kind = CommandArgs::Kind::Help;
            return out;
        }
        if (arg == u"--version") {
            out.kind = CommandArgs::Kind::Version;
            return out;
        }
    }
    if (args.isEmpty())
        throw UsageError(QStringLiteral("缺少命令"));
    out.name = args.first();
    if (out.name == u"help") {
        if (args.size() > 1)
            throw UsageError(QStringLiteral("help 不接受参数"));
        out.kind = CommandArgs::Kind::Help;
        return out;
    }
    const CommandShape* shape = findShape(out.name);
    if (!shape)
        throw UsageError(QStringLiteral("未知命令“%1”").arg(out.name));

    bool optionsEnded = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        // A lone "-" counts as an operand, and after "--" so does everything else, even words that
        // begin with a dash.
        if (optionsEnded || !arg.startsWith(u'-') || arg == u"-") {
            out.operands << arg;
            continue;
        }
        if (arg == u"--") {
            optionsEnded = true;
            continue;
        }
        if (!arg.startsWith(u"--"))
            throw UsageError(QStringLiteral("%1 不认识选项“%2”").arg(out.name, arg));
        QString name = arg.mid(2);
        std::optional<QString> inlineValue;
        // Splits at the first equals sign: "--title=a=b" gives the name title and the value a=b.
        // "--title=" gives an empty value, which still counts as given.
        if (const qsizetype eq = name.indexOf(u'='); eq >= 0) {
            inlineValue = name.mid(eq + 1);
            name.truncate(eq);
        }
        // Covers flags and both ways of writing a value, so "--title=a --title b" fails instead of
        // the last one winning.
        if (out.options.contains(name))
            throw UsageError(QStringLiteral("选项 --%1 只能给一次").arg(name));
        if (shape->flags.contains(name)) {
            if (inlineValue)
                throw UsageError(QStringLiteral("选项 --%1 不带值").arg(name));
            out.options.insert(name, QString());
        } else if (shape->valued.contains(name)) {
            if (!inlineValue) {
                if (i + 1 >= args.size())
                    throw UsageError(QStringLiteral("选项 --%1 缺少值").arg(name));
                // Takes the next word whatever it looks like, so "--title -x" sets the title to
                // -x. Advancing i keeps that word from being read again as an option or operand.
                inlineValue = args.at(++i);
            }
            out.options.insert(name, *inlineValue);
        } else {
            throw UsageError(QStringLiteral("%1 不认识选项“%2”").arg(out.name, arg));
        }
    }

    // Only the two ends of the range pass: config takes 0 or 3 operands, while 1, 2 or 4 end in
    // the usage message. The config check below relies on this when it reads operand 1.
    if (shape->maxOperands >= 0) {
        if (out.operands.size() > shape->maxOperands
            || (out.operands.size() > shape->operands && out.operands.size() < shape->maxOperands))
            throw UsageError(QStringLiteral("%1 的用法：kestrune %1 [%2]").arg(out.name, QLatin1String(shape->operandName)));
    } else if (out.operands.size() != shape->operands) {
        // The counts differ and none are expected, so at least one operand exists and first() is
        // valid.
        if (shape->operands == 0)
            throw UsageError(QStringLiteral("%1 不接受参数“%2”").arg(out.name, out.operands.first()));
        if (out.operands.size() < shape->operands)
            throw UsageError(QStringLiteral("%1 缺少 %2").arg(out.name, QLatin1String(shape->operandName)));
        throw UsageError(QStringLiteral("%1 只接受一个 %2").arg(out.name, QLatin1String(shape->operandName)));
    }

    if (out.has(QStringLiteral("generate")) && out.has(QStringLiteral("secret-stdin")))
        throw UsageError(QStringLiteral("--generate 与 --secret-stdin 只能选一个"));
    if (out.name == u"add" && !out.has(QStringLiteral("title")))
        throw UsageError(QStringLiteral("add 需要 --title"));
    if (out.name == u"edit") {
        // Leaves out password-file, which only unlocks: "edit QUERY --password-file F" changes
        // nothing and is refused. Presence is what counts, so "--title=" is a change.
        static const QSet<QString> changes =
            textOptions() + QSet<QString> {QStringLiteral("generate"), QStringLiteral("secret-stdin")};
        const bool any = std::any_of(changes.cbegin(), changes.cend(), [&](const QString& c) { return out.has(c); });
        if (!any)
            throw UsageError(QStringLiteral("edit 至少要改一项"));
    }
    // Plain config without operands skips these checks and is accepted.
    if (out.name == u"config" && !out.operands.isEmpty()) {
        if (out.operands.first() != u"set")
            throw UsageError(QStringLiteral("config 只认识 set：kestrune config set KEY VALUE"));
        if (!configKeys().contains(out.operands.at(1)))
            throw UsageError(QStringLiteral("没有设置项“%1”，可选：%2").arg(out.operands.at(1), configKeys().join(u", ")));
    }
    // The shapes let only import have these options. Its --dry-run and --update are refused unless
    // --from is present, while --yes is not tied to it here.
    if (const auto from = out.value(QStringLiteral("from"))) {
        if (!Transfer::formatFromName(*from))
            throw UsageError(QStringLiteral("没有格式“%1”，可选：%2").arg(*from, Transfer::formatNames().join(u", ")));
    } else if (out.has(QStringLiteral("dry-run")) || out.has(QStringLiteral("update"))) {
        throw UsageError(QStringLiteral("--dry-run 和 --update 只用于 import --from FORMAT FILE"));
    }
    if (const auto format = out.value(QStringLiteral("format"))) {
        if (!Transfer::exportFormatFromName(*format))
            throw UsageError(QStringLiteral("没有导出格式“%1”，可选：keepass-xml, csv").arg(*format));
    }
    if (const auto length = out.value(QStringLiteral("length"))) {
        bool ok = false;
        // A value such as "12x" or an empty one leaves ok false and is refused like a number out
        // of range; both limits themselves are allowed.
        const int n = length->toInt(&ok);
        if (!ok || n < PasswordGenerator::kMinLength || n > PasswordGenerator::kMaxLength)
            throw UsageError(QStringLiteral("--length 须为 %1 到 %2 之间的整数")
                                 .arg(PasswordGenerator::kMinLength)
                                 .arg(PasswordGenerator::kMaxLength));
    }
    if (const auto field = out.value(QStringLiteral("field"))) {
        if (!recordFieldNames().contains(*field))
            throw UsageError(QStringLiteral("没有字段“%1”，可选：%2").arg(*field, recordFieldNames().join(u", ")));
        // Both options choose what show prints, so they exclude each other.
        if (out.has(QStringLiteral("json")))
            throw UsageError(QStringLiteral("--field 与 --json 只能选一个"));
    }
    return out;
}

QString usageText()
{
    return QString::fromUtf8(kUsageText);
}
