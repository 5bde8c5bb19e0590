#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

// Comma-separated values as RFC 4180 writes them: fields in double quotes may hold
// commas, line breaks and doubled quotes; rows end with CRLF or LF.
namespace Csv {

struct Row {
    QStringList fields;
    int line = 0; // the line the row starts on, from 1
};

// Every row of `text` (a leading byte order mark is skipped; blank lines are no rows).
// A quote left open, or text after a closing quote, throws ImportError with its line.
QList<Row> parse(QStringView text);

// One field as a writer must put it: quoted when it holds a comma, a quote or a line break.
QString field(const QString& value);
// Every field quoted, joined with commas, ended with CRLF.
QString quotedRow(const QStringList& fields);

} // namespace Csv
