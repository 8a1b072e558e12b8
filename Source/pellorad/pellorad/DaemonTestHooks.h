// Test hooks of pellorad: environment variables that shorten the print road's timings
// for tests. Each is read only when set; a daemon started without them keeps its own
// timings. Values that do not parse are ignored with a log line.
//
//   PELLORAD_TEST_HOLD_SECONDS       hold of a job the server knows, before it prints
//                                    offline (seconds, fractions allowed; default 30)
//   PELLORAD_TEST_HEARTBEAT_SECONDS  interval between the heartbeats of a print the
//                                    server ordered (whole seconds; default 28)
//   PELLORAD_TEST_PACKET_DEADLINE_SECONDS  time a client may take to send one packet
//   PELLORAD_TEST_PUSH_INACTIVITY_SECONDS  longest wait of a push connection's read for
//                                    more content, a hand-over's file among it (60)
//   PELLORAD_TEST_HANDOVER_GRACE_SECONDS  time a hand-over's file may come more slowly
//                                    than the least rate before it is dropped (10)
#pragma once

#include "pellorad/pellorad/HeldJobs/HeldJobs.h"
#include "pellorad/pellorad/ServerPushes/ServerListener.h"
#include "pellorad/pellorad/Runtime/TestHookValues.h"

#include <chrono>
#include <optional>

inline constexpr const char* kTestHoldSecondsVariable = "PELLORAD_TEST_HOLD_SECONDS";
inline constexpr const char* kTestHeartbeatSecondsVariable = "PELLORAD_TEST_HEARTBEAT_SECONDS";
// How long a client's packet may take from its first byte to its last (seconds,
// fractions allowed; default 30).
inline constexpr const char* kTestPacketDeadlineSecondsVariable = "PELLORAD_TEST_PACKET_DEADLINE_SECONDS";

// Seconds, fractions allowed.
inline constexpr const char* kTestPushInactivitySecondsVariable = "PELLORAD_TEST_PUSH_INACTIVITY_SECONDS";
// Seconds, fractions allowed.
inline constexpr const char* kTestHandOverGraceSecondsVariable = "PELLORAD_TEST_HANDOVER_GRACE_SECONDS";

// The push listener's settings, with the test hook applied.
PushListenerSettings DaemonPushListenerSettings();

// The deadline of a client's packet, with its test hook applied.
std::chrono::steady_clock::duration DaemonPacketDeadline();

// The held-job settings of the daemon: the defaults (offline prints on threads of
// their own), with the test hooks applied.
HeldJobSettings DaemonHeldJobSettings();

