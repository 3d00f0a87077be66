// placeholder: filled by its subsystem
