#pragma once
// A session set up the way the AWS CLI sets one up for a profile.

#include <optional>
#include <string>

#include "tarnveldo/aws/client.hpp"
#include "tarnveldo/aws/profile_config.hpp"

namespace tarnveldo::aws {

// SessionOptions for `profile` (absent: AWS_PROFILE / AWS_DEFAULT_PROFILE / "default"): the
// default credentials chain, the region of AWS_REGION / AWS_DEFAULT_REGION / the profile, the
// profile's endpoint_url and services endpoints, its retry_mode and max_attempts (the
// AWS_RETRY_MODE / AWS_MAX_ATTEMPTS variables win), its ca_bundle (AWS_CA_BUNDLE wins) and its
// s3 addressing_style. Raises ProfileNotFoundError for a named profile that does not exist.
SessionOptions session_options_for_profile(const std::optional<std::string>& profile = std::nullopt);

}  // namespace tarnveldo::aws
