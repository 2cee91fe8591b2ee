"""The harness of the tests, benchmarks and scripts that run the build's
programs: the programs as processes (process), the peer programs' control
language (peer) and each peer (fake_plc, fake_rtde, cmmt_model, sim_line),
travix-daemon (daemon), virtual-plc (vplc), travix-cellsim and its control
socket's client (cell) and the relay between the daemon and virtual-plc
(relay).

Imported by name: the tests' registration (tests/CMakeLists.txt), bench/run,
bench/soak, scripts/run.sh and scripts/package.sh put tests/ on PYTHONPATH."""
