#pragma once
// Whether the model download host can be reached: one TCP connection, timed.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "probe/state.h"

namespace kesu {

struct HostPort {
    std::string host;
    std::uint16_t port = 443;
};
// The host of a base URL and its port (443 unless the URL names one); none
// when the URL has no host or a bad port.
std::optional<HostPort> host_port_of(std::string_view base_url);

// The system resolver: every TCP address of the host, or its error text.
std::expected<std::vector<ResolvedAddress>, std::string> resolve_host(const std::string& host);

inline constexpr std::chrono::seconds kConnectTimeout{5};

// The round-trip time of one connection to the host of `base_url`, or why it
// failed. An empty base URL means no host is configured.
std::expected<std::chrono::nanoseconds, std::string> check_network(const std::string& base_url,
                                                                   const ProbeResolver& resolver = {});

// Nothing is uploaded, so there is nothing to time: always the explanation.
std::string measure_upload();

}  // namespace kesu
