// The hand-written frames of the shared toolbox, under the names the kernel tests use.
#pragma once

#include "kernel_user.h"

namespace kt {

using zt::test::B;
using zt::test::Bytes;
using zt::test::commandOf;
using zt::test::frame;
using zt::test::FrameWriter;
using zt::test::heartbeat;
using zt::test::offlineNotice;
using zt::test::peerLogin;
using zt::test::presenceAck;
using zt::test::presenceTerm;
using zt::test::rd16;
using zt::test::rd32;
using zt::test::rd64;
using zt::test::serverLogin;
using zt::test::testFrame;
using zt::test::userLogin;
namespace cmd = zt::test::cmd;

}  // namespace kt
