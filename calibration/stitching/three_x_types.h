#pragma once

// The measuring windows of a camera (also the side of a K-plate) and the result of a
// measurement of one side of one camera.

enum _e3X_Side : int {
  X3_LEFT = 0,    // left third; the left K-plate belongs to the first camera's left side
  X3_MIDDEL = 1,  // middle third
  X3_RIGHT = 2,   // right third; the right K-plate belongs to the last camera's right side
};

enum _eERROR_3X : int {
  ERROR_3X_NONE = 0,
  ERROR_3X_ROUGH_X_NOT_FOUND = 1,  // also "not measured": the state of every side of a new object
  ERROR_3X_K_NOT_FOUND = 2,
  ERROR_3X_SWU_NOT_FOUND = 3,
  ERROR_3X_FOCUS_NOT_FOUND = 4,
};
