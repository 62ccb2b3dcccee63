/*
 * Checks how a CImPar keeps its line totals in step with its pixels per camera, when it throws,
 * and what a copy takes over. ThreeCameras builds the record used in the totals and copy tests:
 * the colour count first, then the cameras, then the pixels, because the pixel calls need an
 * existing array and bring the totals up to date. Errors arrive as thrown const char* messages,
 * not as exception objects.
 */
#include "access/models/image_parameters.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

namespace {

CImPar ThreeCameras() {
  CImPar par;
  par.m_iNrColors = 3;
  par.SetNrCam(3);
  // Camera 2 keeps 0 pixels, so the total is 5120 + 5120 = 10240 and a line takes 10240 * 3
  // colours * 1 byte = 30720 bytes.
  par.SetPixelsPerCamera(0, 5120);
  par.SetPixelsPerCamera(1, 5120);
  return par;
}

TEST(CImPar, DefaultsOfAFreshRecord) {
  CImPar par;
  EXPECT_EQ(par.GetNrCam(), 0);
  EXPECT_EQ(par.GetPixelsPerCamera(0), 0);
  EXPECT_EQ(par.m_iBytesPerSample, 1);
  EXPECT_EQ(par.m_iScanPar3[2], 255);
  EXPECT_TRUE(par.m_bPixelsPerCameraSet);
  EXPECT_EQ(par.m_pText1, nullptr);
  EXPECT_EQ(par.m_pPixelsPerCamera, nullptr);
}

TEST(CImPar, TotalsFollowThePixelsPerCamera) {
  CImPar par = ThreeCameras();
  EXPECT_EQ(par.m_iTotalPixels, 10240);
  EXPECT_EQ(par.m_iBytesPerLine, 30720);
  par.ChangesPixelsPerCamera(1, 2);
  EXPECT_EQ(par.GetPixelsPerCamera(1), 5122);
  EXPECT_EQ(par.m_iTotalPixels, 10242);
  EXPECT_EQ(par.m_iBytesPerLine, 30726);
  par.ChangesPixelsPerCamera(2, 0);
  EXPECT_EQ(par.m_iTotalPixels, 10242);
  // A plain field: the line size takes up the new sample size with the next pixel call, 10250 * 3
  // * 2 = 61500.
  par.m_iBytesPerSample = 2;
  par.SetPixelsPerCamera(2, 8);
  EXPECT_EQ(par.m_iTotalPixels, 10250);
  EXPECT_EQ(par.m_iBytesPerLine, 10250 * 3 * 2);
  // A change counts every sample byte of the added pixels too.
  par.ChangesPixelsPerCamera(0, -4);
  EXPECT_EQ(par.m_iTotalPixels, 10246);
  EXPECT_EQ(par.m_iBytesPerLine, 10246 * 3 * 2);
}

TEST(CImPar, MisuseIsThrown) {
  CImPar par;
  EXPECT_THROW(par.SetPixelsPerCamera(0, 1), const char*);
  EXPECT_THROW(par.SetNrCam(0), const char*);
  par.DeleteAll();
  par.SetNrCam(2);
  // EXPECT_THROW checks only the type, so this try block compares the text too; ADD_FAILURE
  // reports a missing throw and lets the later checks run.
  try {
    par.SetNrCam(5);
    ADD_FAILURE() << "second camera count accepted";
  } catch (const char* message) {
    EXPECT_STREQ(message, "m_pPixelsPerCamera != NULL");
  }
  // The refused count is not taken: the array still has two cameras.
  EXPECT_EQ(par.GetNrCam(), 2);
  EXPECT_THROW(par.SetPixelsPerCamera(4, 1), const char*);
  // Camera numbers outside the array would write past it.
  EXPECT_THROW(par.SetPixelsPerCamera(2, 1), const char*);
  EXPECT_THROW(par.SetPixelsPerCamera(-1, 1), const char*);
  EXPECT_THROW(par.ChangesPixelsPerCamera(5, 1), const char*);
  EXPECT_EQ(par.GetPixelsPerCamera(7), 0);
  par.ChangesPixelsPerCamera(0, 0);  // nothing to do, nothing checked
  par.DeleteAll();
  par.SetNrCam(4);  // allowed again after DeleteAll
  EXPECT_EQ(par.GetNrCam(), 4);
}

TEST(CImPar, CopySurvivesTheOriginal) {
  auto original = std::make_unique<CImPar>(ThreeCameras());
  // Six bytes hold the five letters and the closing zero.
  original->m_pText1 = new char[6];
  std::strcpy(original->m_pText1, "first");
  original->m_iScanPar[6] = 66;
  original->m_iScanPar2[15] = 1515;
  original->m_iScanPar4 = 4;
  original->m_bFlag0 = true;
  original->m_bFlag2 = true;

  CImPar copy;
  copy = *original;
  CImPar constructed(*original);
  original.reset();  // the copies own their own array and texts

  for (const CImPar* par : {&copy, &constructed}) {
    EXPECT_STREQ(par->m_pText1, "first");
    EXPECT_EQ(par->m_pText2, nullptr);
    EXPECT_EQ(par->GetNrCam(), 3);
    EXPECT_EQ(par->GetPixelsPerCamera(1), 5120);
    EXPECT_EQ(par->GetPixelsPerCamera(2), 0);
    EXPECT_EQ(par->m_iTotalPixels, 10240);
    EXPECT_EQ(par->m_iBytesPerLine, 30720);
    EXPECT_EQ(par->m_iScanPar[6], 66);
    EXPECT_EQ(par->m_iScanPar2[15], 1515);
    EXPECT_EQ(par->m_iScanPar4, 4);
    EXPECT_TRUE(par->m_bFlag0);
    EXPECT_TRUE(par->m_bFlag2);
  }
  // An assignment that freed its own text and array before reading the source would lose both
  // here.
  copy = copy;  // self-assignment changes nothing
  EXPECT_STREQ(copy.m_pText1, "first");
  EXPECT_EQ(copy.GetPixelsPerCamera(0), 5120);
}

TEST(CImPar, CopyOfATotalOnlyPutsItIntoTheFirstCamera) {
  CImPar source = ThreeCameras();
  // With the flag off the split 5120 + 5120 is not carried over; the copy keeps only the sum.
  source.m_bPixelsPerCameraSet = false;
  CImPar copy;
  copy = source;
  EXPECT_EQ(copy.GetNrCam(), 3);
  EXPECT_EQ(copy.GetPixelsPerCamera(0), 10240);
  EXPECT_EQ(copy.GetPixelsPerCamera(1), 0);
  EXPECT_EQ(copy.m_iTotalPixels, 10240);
  EXPECT_FALSE(copy.m_bPixelsPerCameraSet);
}

TEST(CImPar, CopyOfARecordWithoutCamerasHasNoCameras) {
  CImPar source;
  source.m_iNrColors = 3;
  source.m_pText2 = new char[3];
  std::strcpy(source.m_pText2, "t2");
  // The target starts with three cameras, so the assignment has to drop an existing array.
  CImPar copy = ThreeCameras();
  copy = source;
  EXPECT_EQ(copy.GetNrCam(), 0);
  EXPECT_EQ(copy.m_pPixelsPerCamera, nullptr);
  EXPECT_EQ(copy.m_iNrColors, 3);
  EXPECT_STREQ(copy.m_pText2, "t2");
}

}  // namespace
