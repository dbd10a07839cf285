// A loopback port for a test's own server, for programs (squid, stunnel)
// that cannot be told to pick one themselves.
#pragma once

namespace zantor::test {

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be
// had). Another program may take it before it is bound: callers check that
// their server bound it, and try another otherwise.
int FreeLoopbackPort();

}  // namespace zantor::test
