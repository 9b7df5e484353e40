#pragma once
#include <string>

namespace qvx::client::enroll {

// "403 Forbidden"; a code without a standard reason phrase shows "<unknown status code>".
std::string status_with_reason(long code);

}  // namespace qvx::client::enroll
