/*
 * Holds the error names as shared constants, so that definitions and results use the same
 * spelling.
 */
#pragma once

// Names of the standard error structures that the framework itself answers.
namespace Sorn::Provider::StdErrors {

inline constexpr const char* kUnexpectedInput = "com.morvex.sorn.std.errors.unexpected_input";
inline constexpr const char* kOperationNotFound = "com.morvex.sorn.std.errors.operation_not_found";
inline constexpr const char* kInternalServerError =
    "com.morvex.sorn.std.errors.internal_server_error";
inline constexpr const char* kInvalidArgument = "com.morvex.sorn.std.errors.invalid_argument";
// AddStandardErrorDefinitions does not add this name or the next, so ValidateMethodError passes
// them only for operations that declare them.
inline constexpr const char* kUnauthenticated = "com.morvex.sorn.std.errors.unauthenticated";
inline constexpr const char* kUnauthorized = "com.morvex.sorn.std.errors.unauthorized";

}  // namespace Sorn::Provider::StdErrors
