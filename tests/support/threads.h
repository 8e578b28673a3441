// The threads of this test process, by the names they gave themselves, for
// tests that check that a part's threads end with it.
#pragma once

#include <string>
#include <vector>

namespace lw::test {

// One entry per thread of this process, its name as the system keeps it.
std::vector<std::string> thread_names();

// How many threads of this process carry `name`.
int threads_named(const std::string& name);

// This thread's id, as /proc/self/task names it.
int this_thread_id();

// Whether thread `id` of this process sleeps now: it waits for a lock, a
// read or a timer rather than runs.
bool thread_sleeps(int id);

}  // namespace lw::test
