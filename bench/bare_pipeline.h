// The bare pipeline that the session's own overhead is judged by: frames pass from a Beast WebSocket
// client to a Beast WebSocket server, or back, over loopback TLS on the session's stack (Asio, Beast,
// OpenSSL, the same cipher preference, no Nagle), each end a plain blocking loop on a thread of its
// own, with no session, queue, dispatcher or request handling between them. The client masks what it
// sends, as the agent does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "devgw/cert_authority.h"

namespace kelto::bench {

enum class Sender { kClient, kServer };

struct BareRun {
  uint64_t frames = 0;
  // From the first frame made to the end of the closing handshake, and the CPU time this process
  // spent in that span (both ends).
  std::chrono::steady_clock::duration took{};
  double cpuSeconds = 0;
  std::string error;  // empty when every frame got through
};

// Streams the frames that produce makes (it fills its argument and returns false at the end) from
// sender to the other end, which hands each to consume (false stops the run with the error consume
// puts in its second argument).
BareRun streamFrames(const devgw::CertAuthority& ca, Sender sender, const std::function<bool(std::string&)>& produce,
                     const std::function<bool(std::string_view, std::string&)>& consume);

// CPU seconds this process has used so far.
double processCpuSeconds();

}  // namespace kelto::bench
