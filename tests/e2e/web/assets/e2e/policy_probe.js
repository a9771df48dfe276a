// Loaded by the asset scenarios (assets.js): as a module script from the app's own
// origin, and, read as text, as an inline script whose hash the served policy lists.
window.__korvenhaleProbeRuns = (window.__korvenhaleProbeRuns || 0) + 1;
