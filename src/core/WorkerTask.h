#pragma once

#include "Errors.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

template <typename R>
struct WorkerOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};

template <typename R>
QCoro::Task<R> awaitWorkerOutcome(QFuture<WorkerOutcome<R>> future)
{
    WorkerOutcome<R> out = co_await future;
    if (out.error)
        std::rethrow_exception(out.error);
    co_return std::move(*out.value);
}

// Runs f on the thread pool and resumes the awaiting coroutine on its own thread
// with f's result, or rethrows what f threw (exceptions of any type cross intact).
// Not a coroutine itself: GCC 12 destroys a callable held in a coroutine frame twice.
template <typename F>
auto runOnWorker(F f) -> QCoro::Task<std::invoke_result_t<F&>>
{
    using R = std::invoke_result_t<F&>;
    QFuture<WorkerOutcome<R>> future = QtConcurrent::run([f = std::move(f)]() mutable {
        WorkerOutcome<R> o;
        try {
            o.value.emplace(f());
        } catch (...) {
            o.error = std::current_exception();
        }
        return o;
    });
    return awaitWorkerOutcome<R>(std::move(future));
}

// The user-facing text of whatever was thrown.
inline QString describeCurrentError(std::exception_ptr error, const QString& fallback)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeError(e);
    } catch (...) {
        return fallback;
    }
}
