// private_network.h - a network namespace of the test's own.
// EnterPrivateNetwork() moves the calling thread, and every thread and child
// it starts from then on, into a new network namespace with its loopback
// up, so a test can hold fixed ports (UDP 162) without touching the
// machine's. Needs root; false when the namespace cannot be made.
#pragma once

namespace tarvex::test {

bool EnterPrivateNetwork();

}  // namespace tarvex::test
