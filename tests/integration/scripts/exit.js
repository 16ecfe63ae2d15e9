// An exit asked for from a worker thread ends the process with its code.
await call("probe_exit", { code: 7 });
return "exit asked";
