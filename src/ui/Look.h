#pragma once

// Desktop look of the panel: the Fusion controls style, a light palette and a font that
// covers Chinese. Call after the application object exists and before any panel is made.
void applyPanelLook();
