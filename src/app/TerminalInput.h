#pragma once

#include <QString>
#include <optional>

// Standard input as the commands read it: the master password, then a secret.
// On a terminal each is asked for without echo; otherwise each is the next line.
class TerminalInput {
public:
    TerminalInput();

    bool isTerminal() const { return m_terminal; }
    // The next line of standard input without its line end; none at the end of input.
    std::optional<QString> nextLine();
    // On a terminal: `prompt` on standard error, the answer without echo.
    // Otherwise the next line. None at the end of input.
    std::optional<QString> ask(const QString& prompt);
    // `prompt` on standard error, then the next line as typed, echoed (a yes or no).
    std::optional<QString> askVisible(const QString& prompt);

private:
    bool m_terminal = false;
};

// The first line of a password file. Refused (AppError) unless it is a regular
// file owned by the user that neither group nor others may read or write.
QString readPasswordFile(const QString& path);

// Strips one line end ("\n", "\r\n") from a line as read.
QString chompLine(const QByteArray& raw);
