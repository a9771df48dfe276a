// Started as a worker (classic, module or shared) from the app's own origin, and shown in
// a frame as a document: as a worker it reports what the policy of its answer lets it run.
(() => {
  if (typeof WorkerGlobalScope === 'undefined' || !(self instanceof WorkerGlobalScope)) return;
  const attempt = (run) => {
    try {
      run();
      return 'ran';
    } catch {
      return 'refused';
    }
  };
  async function probe() {
    const report = {
      eval: attempt(() => self.eval('1 + 1')),
      Function: attempt(() => new Function('return 1')()),
    };
    try {
      await import('data:text/javascript,export default 1');
      report['import(data:)'] = 'ran';
    } catch {
      report['import(data:)'] = 'refused';
    }
    // Module workers have no importScripts: it throws whatever the policy says.
    report['importScripts(data:)'] = self.__isModule
      ? 'not in a module'
      : attempt(() => importScripts('data:text/javascript,self.__imported = 1'));
    return report;
  }
  // `this` at the top of a module is undefined, in a classic script the global.
  self.__isModule = this === undefined;
  const answer = (port) => {
    port.onmessage = async () => port.postMessage(await probe());
  };
  if (typeof SharedWorkerGlobalScope !== 'undefined' && self instanceof SharedWorkerGlobalScope) {
    self.onconnect = (event) => answer(event.ports[0]);
  } else {
    answer(self);
  }
})();
