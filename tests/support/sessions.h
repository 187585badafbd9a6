// Session helpers for tests.
#pragma once

namespace orv::test {

// Creates and retires one session, so that the live set's storage, which is
// allocated once and kept, is not counted as a leak by a later test.
void WarmRegistry();

}  // namespace orv::test
