// Shared by the pages the isolation scenarios open as the main document (reopen.html,
// document.svg, document.xml): the outcome goes to the title the harness reads, and
// Escape (which the harness presses while it waits for the runner) goes back to it.
window.__e2eReport = (name, failure) => {
  document.title = failure ? `e2e:${name}:fail:${failure}`.replace(/\s+/g, ' ') : `e2e:${name}:ok`;
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') location.href = '/index.html';
  });
};
