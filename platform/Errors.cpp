/*
 * Builds OutOfMemoryError from its fixed message, so throwers pass no text.
 */
#include "platform/Errors.hpp"

namespace tilemint {

OutOfMemoryError::OutOfMemoryError() : Error(OutOfMemoryMessage) {}

}  // namespace tilemint
