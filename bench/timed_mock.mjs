// The e2e mock model server with the Anthropic routes, each served request
// noted with when it arrived (its head, before the mock reads and parses the
// body) and when the answer was fully written, so that a benchmark can take
// the mock's own time out. A messages request with nothing queued is
// answered "answer-N", N counting the requests served.
import { MockModelServer, reply } from '../tests/e2e/lib/mock-model-server.mjs';
import { anthropicRoutes } from '../tests/e2e/lib/mock/anthropic.mjs';

export const now = () => Number(process.hrtime.bigint()) / 1e6; // ms

// Resolves to { server, served }: `served` holds { route, arrived, finished,
// request } per request, in arrival order. With `keepRequests` false a
// request (its body, raw and parsed) is let go once answered, so that
// hundreds of long bodies do not pile up in the heap, where the garbage
// collector's pauses would be timed as the client's own.
export async function startTimedMock({ keepRequests = true } = {}) {
  const server = await MockModelServer.start({ providers: [] });
  const served = [];
  for (const route of anthropicRoutes()) {
    server.route({
      ...route,
      handle: async (ctx) => {
        const entry = { route: route.name, arrived: Number(ctx.request.receivedAt) / 1e6, finished: undefined, request: ctx.request };
        served.push(entry);
        ctx.res.once('finish', () => {
          entry.finished = now();
          if (keepRequests) return;
          entry.request = undefined;
          const at = server.requests.indexOf(ctx.request);
          if (at >= 0) server.requests.splice(at, 1);
        });
        if (route.name === 'anthropic.messages' && server.pending === 0) server.queue(reply.text(`answer-${served.length}`));
        return route.handle(ctx);
      },
    });
  }
  return { server, served };
}
