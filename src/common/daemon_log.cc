// placeholder: filled in by the shared-layer work
