/* Collects the driver's writable globals (compiled with VARSMM_STATE_SECTIONS) into one range. */
SECTIONS {
  .varsmm.state : {
    __varsmm_state_start = .;
    *(.varsmm.data .varsmm.data.*)
    *(.varsmm.bss .varsmm.bss.*)
    __varsmm_state_end = .;
  }
} INSERT AFTER .data;
