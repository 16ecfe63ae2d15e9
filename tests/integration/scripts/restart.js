// The first process restarts itself; the second one reports which it is.
const generation = await call("probe_generation");
if (generation === 0) {
  await call("plugin:process|restart");
  return "the restart answered";
}
return { generation };
