/*
 * Defines internal_error, which always throws InternalError with the message.
 */
#include "common/errors.hpp"

namespace kav {

void internal_error(const std::string& message) { throw InternalError(message); }

}  // namespace kav
