#pragma once

#include "Errors.h"

// A file that cannot be imported at all; `line` is where reading stopped (0: the file as a whole).
class ImportError : public AppError {
public:
    ImportError(int line, const QString& why)
        : AppError(line > 0 ? QStringLiteral("第 %1 行：%2").arg(line).arg(why) : why)
        , m_line(line)
    {
    }
    int line() const { return m_line; }

private:
    int m_line;
};
