/*
 * Sorts the entries read from a file against the vault, then turns the result into records to save
 * and a text preview. plan() compares by a text key of title, account and address and changes
 * nothing; changes() and previewText() both read the Plan it returns, so the preview and the saved
 * records rest on the same sorting. Ids and time stamps are given only in changes().
 */
#include "ImportPlan.h"

#include <QHash>

namespace Transfer {

namespace {

// The zero character keeps the parts apart: title "ab" with account "c" gives another key than
// title "a" with account "bc". Upper and lower case count as different.
QString key(const VaultRecord& r)
{
    return r.title.trimmed() + QChar(0) + r.username.trimmed() + QChar(0) + r.url.trimmed();
}

} // namespace

bool sameRecord(const VaultRecord& a, const VaultRecord& b)
{
    return key(a) == key(b);
}

Plan plan(const QList<VaultRecord>& vault, const Parsed& parsed)
{
    Plan out;
    out.format = parsed.format;
    out.problems = parsed.problems;
    QHash<QString, qsizetype> existing;
    existing.reserve(vault.size());
    // insert() replaces the value of an equal key, so among vault records that share a key the
    // last one is matched.
    for (qsizetype i = 0; i < vault.size(); ++i)
        existing.insert(key(vault.at(i)), i);
    QHash<QString, int> seen;
    seen.reserve(parsed.entries.size());
    for (const Entry& e : parsed.entries) {
        const QString k = key(e.record);
        // Checked before the vault lookup, so the first row with a key wins and a vault record is
        // matched at most once.
        if (seen.contains(k)) {
            out.repeated.append(e);
            continue;
        }
        seen.insert(k, e.line);
        if (const auto it = existing.constFind(k); it != existing.constEnd())
            out.matches.append({vault.at(*it), e});
        else
            out.added.append(e);
    }
    return out;
}

QList<VaultRecord> changes(const Plan& plan, bool updateMatches)
{
    QList<VaultRecord> out;
    out.reserve(plan.added.size() + (updateMatches ? plan.matches.size() : 0));
    const QString now = nowTimestamp();
    for (const Entry& e : plan.added) {
        VaultRecord r = e.record;
        r.id = newRecordId();
        r.updated = now;
        out.append(std::move(r));
    }
    if (updateMatches) {
        for (const Match& m : plan.matches) {
            VaultRecord r = m.incoming.record;
            r.id = m.existing.id;
            r.updated = now;
            // Nothing the file leaves empty empties the vault's record.
            if (r.category.isEmpty())
                r.category = m.existing.category;
            if (r.notes.isEmpty())
                r.notes = m.existing.notes;
            if (r.secret.isEmpty())
                r.secret = m.existing.secret;
            // The new stamp alone must not count as a change, so the comparison uses a copy with
            // the old one.
            VaultRecord unchanged = r;
            unchanged.updated = m.existing.updated;
            if (unchanged == m.existing)
                continue;
            out.append(std::move(r));
        }
    }
    return out;
}

QString previewText(const Plan& plan, int maxProblems)
{
    QStringList lines;
    lines.append(QStringLiteral("格式：%1").arg(formatTitle(plan.format)));
    lines.append(QStringLiteral("将新增 %1 条记录").arg(plan.added.size()));
    lines.append(QStringLiteral("%1 条与库中记录相同（标题、账号、网址都一样）：默认跳过，可选择更新").arg(plan.matches.size()));
    if (!plan.repeated.isEmpty()) {
        QStringList at;
        for (const Entry& e : plan.repeated)
            at.append(QString::number(e.line));
        lines.append(QStringLiteral("%1 行与文件中前面的行重复，跳过（第 %2 行）")
                         .arg(plan.repeated.size())
                         .arg(at.mid(0, maxProblems).join(QStringLiteral("、")) + (at.size() > maxProblems ? QStringLiteral("…") : QString())));
    }
    lines.append(QStringLiteral("%1 行无法读取").arg(plan.problems.size()));
    for (qsizetype i = 0; i < plan.problems.size() && i < maxProblems; ++i) {
        const Problem& p = plan.problems.at(i);
        // The reason goes in last, so a "%1" inside it is not taken for a placeholder.
        lines.append(p.line > 0 && plan.format != Format::BitwardenJson ? QStringLiteral("  第 %1 行：%2").arg(p.line).arg(p.why)
                                                                        : QStringLiteral("  %1").arg(p.why));
    }
    if (plan.problems.size() > maxProblems)
        lines.append(QStringLiteral("  ……另有 %1 行").arg(plan.problems.size() - maxProblems));
    return lines.join(u'\n');
}

} // namespace Transfer
