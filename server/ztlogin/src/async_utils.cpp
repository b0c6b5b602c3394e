/*
 * Coroutine sleeps that resume on the main event loop; the seconds form truncates to whole
 * milliseconds, so 0.0019 s sleeps 1 ms.
 */
#include "ztlogin/src/async_utils.h"

#include "web/app.h"

namespace async_utils {

web::Task<void> asyncSleep(std::chrono::milliseconds duration) {
    co_await web::sleepCoro(web::app().getLoop(), static_cast<double>(duration.count()) / 1000.0);
}

web::Task<void> asyncSleep(double seconds) {
    co_await asyncSleep(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0)));
}

}  // namespace async_utils
