// The page's CSS viewport, once it has laid out.
await pause(500);
results.viewport = [innerWidth, innerHeight];
results.ratio = devicePixelRatio;
