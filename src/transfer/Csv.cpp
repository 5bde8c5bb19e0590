/*
 * Reads comma-separated text into rows and writes fields back as such text. parse() makes one pass
 * over the characters: endField() moves the gathered value into the current row, and endRow()
 * stores that row and starts a new one. Lines are counted along the way, inside quoted fields too,
 * so that a row or an ImportError can name its place in the source. field() quotes only where it
 * must, quotedRow() without asking.
 */
#include "Csv.h"

#include "ImportError.h"

namespace Csv {

QList<Row> parse(QStringView text)
{
    if (text.startsWith(QChar(0xFEFF)))
        text = text.mid(1);
    QList<Row> rows;
    Row row;
    QString value;
    int line = 1;
    row.line = 1;
    bool rowHasText = false; // a line with nothing on it is no row
    const qsizetype n = text.size();
    qsizetype i = 0;
    auto endField = [&] {
        row.fields.append(std::move(value));
        value = QString();
    };
    auto endRow = [&] {
        // endField() has run by now, so a blank line arrives as one empty field without text and
        // is dropped, while a line holding just "" has set rowHasText and stays a row.
        if (rowHasText || row.fields.size() > 1)
            rows.append(std::move(row));
        row = Row();
        rowHasText = false;
    };
    while (i < n) {
        const QChar c = text[i];
        if (c == u'"' && value.isEmpty()) {
            // A quoted field: up to the quote that is not doubled.
            const int opened = line;
            rowHasText = true;
            ++i;
            bool closed = false;
            while (i < n) {
                const QChar q = text[i];
                if (q == u'"') {
                    if (i + 1 < n && text[i + 1] == u'"') {
                        value.append(u'"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                if (q == u'\n')
                    ++line;
                // A line break inside a field is one "\n", whatever the exporter's platform.
                if (q == u'\r' && i + 1 < n && text[i + 1] == u'\n') {
                    ++i;
                    continue;
                }
                value.append(q);
                ++i;
            }
            if (!closed)
                throw ImportError(opened, QStringLiteral("引号没有闭合"));
            if (i < n && text[i] != u',' && text[i] != u'\n' && text[i] != u'\r')
                throw ImportError(line, QStringLiteral("引号闭合后还有文字"));
            // The field is not ended here: the outer loop does that at the comma, the line break
            // or the end of the text.
            continue;
        }
        if (c == u',') {
            endField();
            rowHasText = true;
            ++i;
            continue;
        }
        if (c == u'\r' || c == u'\n') {
            endField();
            endRow();
            // CRLF is stepped over as one break, or its LF would count a second line; a lone CR or
            // LF ends the row as well.
            i += (c == u'\r' && i + 1 < n && text[i + 1] == u'\n') ? 2 : 1;
            ++line;
            row.line = line;
            continue;
        }
        if (c == u'"')
            throw ImportError(line, QStringLiteral("没有引号的字段里有引号"));
        value.append(c);
        rowHasText = true;
        ++i;
    }
    // The last row may lack a line break: "a," at the end still gives two fields, the second
    // empty.
    if (rowHasText || !value.isEmpty()) {
        endField();
        endRow();
    }
    return rows;
}

QString field(const QString& value)
{
    if (!value.contains(u',') && !value.contains(u'"') && !value.contains(u'\n') && !value.contains(u'\r'))
        return value;
    QString quoted = value;
    // Inner quotes are doubled before the outer pair goes on: say "hi" becomes "say ""hi""".
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

QString quotedRow(const QStringList& fields)
{
    QString out;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i)
            out.append(u',');
        QString quoted = fields.at(i);
        quoted.replace(u'"', QStringLiteral("\"\""));
        out.append(u'"').append(quoted).append(u'"');
    }
    out.append(QStringLiteral("\r\n"));
    return out;
}

} // namespace Csv
