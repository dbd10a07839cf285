// Linked into every test program: before main() starts a thread, the process
// enters a mount namespace of its own, so the mounts it makes (tmpfs, loop
// and FUSE media) are seen only by it and its children, and the mount table
// it watches changes only when it mounts. Tests run in parallel and must not
// see each other's media. Without the right to unshare (not root) the
// process stays where it is; the tests that mount skip then.
#include "support/mount.h"

namespace {

const bool inOwnNamespace = zantor::test::EnterPrivateMountNamespace(nullptr);

}  // namespace
