#include "api/ApiDoor.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "collector/decode/SpanProcessorService.h"
#include "collector/runtime/Service.h"

namespace {

// Doors take datagrams and bodies once started, in the list's order, and
// the decoder drops what reaches it before its loop turns: once the API's
// door is open, the decoder takes what comes, whichever door starts first.
TEST(ApiDoorTest, TheDecoderTakesInputOnceTheDoorIsOpen) {
  InitProcessObjects();
  Service mainLoop;
  auto decoder = std::make_shared<SpanProcessorService>();
  ApiSettings settings;
  settings.maxOperationsPerService = 16;
  std::promise<void> listening;
  ApiDoor door(settings, 0, decoder, mainLoop, [&listening] { listening.set_value(); });
  EXPECT_TRUE(decoder->IsStopped());
  door.Open();
  EXPECT_FALSE(decoder->IsStopped());
  // The threads it started run until the process ends, as in the daemon;
  // the API thread's assembly, which logs, is over before the process's
  // end takes the logging library down.
  listening.get_future().wait();
}

}  // namespace
