#include "api/ApiDoor.h"

#include <gtest/gtest.h>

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
  ApiDoor door(settings, 0, decoder, mainLoop, [] {});
  EXPECT_TRUE(decoder->IsStopped());
  door.Open();
  EXPECT_FALSE(decoder->IsStopped());
  // The threads it started run until the process ends, as in the daemon.
}

}  // namespace
