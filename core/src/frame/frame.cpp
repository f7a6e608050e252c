/*
 * Moves a frame into a new node whose initial count of one belongs to the returned handle.
 */
#include "frame/frame.h"

namespace brindlecast_core::frame {

SharedFrame SharedFrame::make(Frame frame) { return SharedFrame(new Node{std::move(frame)}); }

}  // namespace brindlecast_core::frame
