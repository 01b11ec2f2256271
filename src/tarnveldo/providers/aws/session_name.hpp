#pragma once
// The role session name of every AssumeRole call the organization scan makes into a member
// account. The member-account role's trust policy admits exactly this session name, so the
// two must never differ.

#include <string_view>

namespace tarnveldo::providers::aws {

inline constexpr std::string_view TARNVELDO_SESSION_NAME = "tarnveldo-scanner";

}  // namespace tarnveldo::providers::aws
