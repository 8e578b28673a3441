// Makes a namespace pair, or skips the test with the reason printed.
#pragma once

#include <gtest/gtest.h>

#include "support/net/net_namespaces.h"

#define LW_NETNS_PAIR_OR_SKIP(var)                                              \
  auto var##_made = ::lw::test::NetNamespacePair::create();                     \
  if (!var##_made) GTEST_SKIP() << "skipped: " << var##_made.error();           \
  std::unique_ptr<::lw::test::NetNamespacePair> var = std::move(var##_made).value()
