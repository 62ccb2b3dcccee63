# Test files that compile alone, outside the batches of cmake/QxTargets.cmake
# (QX_TEST_BATCH): each gives a file-local name (anonymous namespace, static, a using
# declaration) to something an earlier file of its folder defines too, or includes a
# fixture header whose names clash with one an earlier file includes
# (testing/fake_usb_scanner.h and testing/fake_network_scanner.h both declare
# qx::testing::StatusBlock). Checked against every file of a folder in one batch, so any
# batch size and the ThreadSanitizer build's smaller batches compile: a new test file
# that does not compile in its batch goes here (configure with -DQX_TEST_BATCH=1000 to
# see every clash of a folder at once). Paths from the source folder; a path that is no
# test file stops the configure.
set(QX_TEST_FILES_ALONE
  access/commands_test.cpp
  access/data_commands_test.cpp
  access/error_texts_test.cpp
  access/models/sensor_geometry_test.cpp
  access/open_close_test.cpp
  access/raw_file_test.cpp
  access/scanner_wrapper_test.cpp
  access/simulate_scanner_test.cpp
  access/transport/kusb_test.cpp
  access/transport/linux_scanner_usb_test.cpp
  access/transport/stream_frame_test.cpp
  access/transport/usb_stream_test.cpp
  calibration/colour/colour_run_software_scanner_test.cpp
  calibration/runner/calibration_worker_test.cpp
  calibration/runner/cis_basic_run_test.cpp
  calibration/runner/model_basic_calibration_test.cpp
  calibration/runner/simulated_run_test.cpp
  calibration/runner/whole_run_test.cpp
  calibration/sensor/live_gain_offset_optics_test.cpp
  calibration/sensor/live_gain_offset_test.cpp
  calibration/stitching/osa_engine_test.cpp
  calibration/stitching/osa_motor_model_test.cpp
  calibration/stitching/task_alignment_analysis_test.cpp
  calibration/stitching/task_alignment_test.cpp
  calibration/stitching/task_osa_test.cpp
  calibration/stitching/three_x_cut_test.cpp
  calibration/stitching/three_x_kplate_test.cpp
  calibration/stitching/three_x_scan_width_test.cpp
  calibration/stitching/three_x_start_stop_test.cpp
  calibration/toolkit/backup_task_test.cpp
  calibration/toolkit/calibration_scanner_test.cpp
  calibration/toolkit/calibration_task_test.cpp
  calibration/toolkit/colour_science_test.cpp
  calibration/toolkit/cont_scan_test.cpp
  calibration/toolkit/flat_field_kernels_test.cpp
  calibration/toolkit/picture_draw_test.cpp
  calibration/toolkit/picture_measure_test.cpp
  calibration/toolkit/picture_search_test.cpp
  calibration/toolkit/picture_test.cpp
  calibration/toolkit/picture_tiff_test.cpp
  calibration/toolkit/scanner_command_objects_test.cpp
  calibration/toolkit/software_scanner_modes_test.cpp
  command/basic_scanner_test.cpp
  command/set_window_parms_test.cpp
  emulation/raw_file_replay_test.cpp
  engine/scanner_data_test.cpp
  engine/session_log_test.cpp
  engine/sws_manager_set_window_test.cpp
  engine/sws_test.cpp
  filters/color_lut_test.cpp
  filters/filter_csc_test.cpp
  filters/filter_icc_test.cpp
  filters/filter_lut_test.cpp
  filters/filter_scale_test.cpp
  filters/filter_spot_removal_test.cpp
  filters/size_detect_ini_test.cpp
  formats/auto_reader_test.cpp
  formats/jpeg2000_kit_test.cpp
  formats/jpg_writer_test.cpp
  formats/nesting_reader_test.cpp
  formats/png_file_test.cpp
  formats/saved_whole_test.cpp
  formats/set_reader_test.cpp
  formats/tif_reader_test.cpp
  formats/void_writer_test.cpp
  image/filter_fork_test.cpp
  image/filter_thread_test.cpp
  image/store/memory_reader_oracle_test.cpp
  image/store/memory_reader_test.cpp
  image/store/page_cache_file_test.cpp
  matching/live_alignment/calc_live_alignment_test.cpp
  matching/lut_storage_test.cpp
  matching/stitch_test.cpp
  pipeline/make_buffers_test.cpp
  pipeline/make_lines_test.cpp
  pipeline/processor_test.cpp
  scanners/ormand_scanner_test.cpp
  sdk/scan_options_test.cpp
)
