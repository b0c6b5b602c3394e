/*
 * Defers work to the main loop, maps a body refusal to its reply, and logs unwritten writes as one
 * fixed line.
 */
#include "ztlogin/src/route_utils.h"

#include "web/app.h"
#include "web/log.h"
#include "ztlogin/src/reply_utils.h"

void deferToMainLoop(std::function<void()> work) {
    web::app().getLoop()->runAfter(kDeferSeconds, std::move(work));
}

web::HttpResponsePtr refusalResponse(BodyRefusal refusal) {
    // empty_400 sends a bad-request reply with empty text.
    return refusal == BodyRefusal::empty_400 ? newBadRequestResponse("") : newInvalidJsonResponse();
}

void logNotWritten(const char* route, const std::string& ids, const std::string& problem) {
    web::logError(std::string(route) + ": not written (" + ids + "): " + problem);
}
