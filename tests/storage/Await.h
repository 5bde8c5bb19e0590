#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QString>
#include <exception>
#include <optional>

// Runs a task to its end on a nested event loop and hands back its result,
// rethrowing what it raised (QCoro::waitFor would wait forever instead).
namespace testing {

struct Finish {
    std::exception_ptr error;
    QEventLoop loop;
    bool done = false;
    void end()
    {
        done = true;
        loop.quit();
    }
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::optional<T>* value, Finish* finish)
{
    try {
        value->emplace(co_await std::move(task));
    } catch (...) {
        finish->error = std::current_exception();
    }
    finish->end();
}

inline QCoro::Task<> driveVoid(QCoro::Task<> task, Finish* finish)
{
    try {
        co_await std::move(task);
    } catch (...) {
        finish->error = std::current_exception();
    }
    finish->end();
}

template <typename T>
T await(QCoro::Task<T> task)
{
    Finish finish;
    if constexpr (std::is_void_v<T>) {
        auto driver = driveVoid(std::move(task), &finish);
        if (!finish.done)
            finish.loop.exec();
        if (finish.error)
            std::rethrow_exception(finish.error);
    } else {
        std::optional<T> value;
        auto driver = drive<T>(std::move(task), &value, &finish);
        if (!finish.done)
            finish.loop.exec();
        if (finish.error)
            std::rethrow_exception(finish.error);
        return std::move(*value);
    }
}

// The description of the error `f` raises as type E, or a marker when it raises none.
template <typename E, typename F>
QString errorOf(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.description();
    }
    return QStringLiteral("<no error>");
}

} // namespace testing
