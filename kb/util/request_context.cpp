/*
 * Defines the two sentinels that carry RequestContext's canceled and timeout texts.
 */
#include "util/request_context.hpp"

namespace qv::kb {

const Error kRequestCanceled = Error::sentinel(RequestContext::kCanceledText);
const Error kRequestTimeout = Error::sentinel(RequestContext::kTimeoutText);

}  // namespace qv::kb
