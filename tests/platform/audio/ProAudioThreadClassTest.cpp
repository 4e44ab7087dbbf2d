/*
 * Checks moving a thread to real-time scheduling and back, and changing its nice value. Both need
 * privileges the test process may lack, so each test has a path for being refused. Joining hands
 * out a registration, which the same thread must later give to revert().
 */
#include "platform/audio/ProAudioThreadClass.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

namespace plenkor {
namespace {

// Each case runs on a thread of its own, so the test runner keeps its priority.
template <typename Body>
void onFreshThread(Body body) {
  // Joining before returning lets a body capture the caller's locals by reference, as the
  // registration below is.
  std::thread thread(body);
  thread.join();
}

TEST(ProAudioThreadClass, JoiningIsUndoneByReverting) {
  onFreshThread([] {
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    int error = 0;
    auto registration = ProAudioThreadClass::join(error);
    if (!registration.isValid()) {
      // A process without the privilege is refused, and nothing changed.
      EXPECT_NE(error, 0);
      int now = -1;
      pthread_getschedparam(pthread_self(), &now, &param);
      EXPECT_EQ(now, policy);
      return;
    }
    // Reads the scheduling back from the system, so the check does not rest on what join()
    // reported.
    int raised = -1;
    pthread_getschedparam(pthread_self(), &raised, &param);
    EXPECT_EQ(raised, SCHED_FIFO);
    EXPECT_EQ(param.sched_priority, ProAudioThreadClass::kRealtimePriority);
    ASSERT_TRUE(ProAudioThreadClass::revert(registration, error));
    int reverted = -1;
    pthread_getschedparam(pthread_self(), &reverted, &param);
    EXPECT_EQ(reverted, policy);
  });
}

TEST(ProAudioThreadClass, RevertBelongsToTheJoinedThread) {
  int error = 0;
  ProAudioThreadClass::Registration registration;
  onFreshThread([&] { registration = ProAudioThreadClass::join(error); });
  if (!registration.isValid())
    GTEST_SKIP() << "real-time scheduling refused here (errno " << error << ")";
  // The thread that joined has ended and this is another one, so its registration is refused here
  // with EPERM. An empty registration is refused as well.
  EXPECT_FALSE(ProAudioThreadClass::revert(registration, error));
  EXPECT_EQ(error, EPERM);
  EXPECT_FALSE(ProAudioThreadClass::revert(ProAudioThreadClass::Registration(), error));
}

TEST(ProAudioThreadClass, NiceValueCanBeReadRaisedAndRestored) {
  onFreshThread([] {
    int original = 0;
    int error = 0;
    // The value comes back apart from the success flag, because negative numbers, -1 among them,
    // are valid nice values and could not double as an error.
    ASSERT_TRUE(ProAudioThreadClass::readNice(original, error));
    if (!ProAudioThreadClass::setNice(ProAudioThreadClass::raisedNice(), error)) {
      EXPECT_EQ(error, EACCES);  // an unprivileged process may not lower its nice value
      return;
    }
    int raised = 0;
    ASSERT_TRUE(ProAudioThreadClass::readNice(raised, error));
    EXPECT_EQ(raised, ProAudioThreadClass::raisedNice());
    ASSERT_TRUE(ProAudioThreadClass::setNice(original, error));
    int restored = 0;
    ASSERT_TRUE(ProAudioThreadClass::readNice(restored, error));
    EXPECT_EQ(restored, original);
  });
}

}  // namespace
}  // namespace plenkor
