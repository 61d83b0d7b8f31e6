// cluster_shutdown.h - the cluster manager's shutdown, as the linked set
// asks for it (a subordinate server's power failure, the default seam).
// Owns: nothing here; the API link is the cluster linkage's (cluster_link.h).
// Threads: any thread; the linkage serialises its API calls.
// Errors: as below.
#pragma once

// Asks the cluster manager to shut the cluster (or, with the server-only
// bit, this server) down: 1 done or already accepted, 0 after 5 failures.
int PavHuxShutDown();
