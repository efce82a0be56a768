// One tray per user and display: a second start in tray mode shows the
// running one's popup and ends instead of putting a second icon up.
#pragma once

namespace qf {

enum class TrayInstance {
  first,          // this start runs the tray
  askedOther,     // another runs here and has been asked to show its popup
  otherSilent,    // another runs here but did not answer
};

// On the main thread, once canShowTray() (tray.h) has said yes.
TrayInstance claimTrayInstance();

}  // namespace qf
