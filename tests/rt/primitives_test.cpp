/*
 * Includes the run-time headers together; the empty test passes once they compile and link.
 */
#include <gtest/gtest.h>
#include "rt/blocking.h"
#include "rt/race.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt/watch.h"
TEST(Rt, Compiles) {}
