// SPDX-License-Identifier: MIT
// The benchmark's private object stores: on /dev/shm, where the layer's
// default store lives, so that every figure is that of the store in real use.
#pragma once

#include <string>

#include "harness/private_store.h"

namespace bench {

inline bool CreateStore(harness::PrivateStore* store, std::string* error) {
    return store->Create("share-bench", error, harness::SharedMemoryDirectory());
}

}  // namespace bench
