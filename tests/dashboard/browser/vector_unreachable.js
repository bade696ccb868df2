// Vector storage on, its embedding server out of reach (--embedding-url: a loopback port nothing
// listens on, with credentials in the URL): the overview and the vector page say that the
// server cannot be reached, naming it with its password masked, and never show vector storage
// as running.
'use strict';
const { args, SIZES, waitUntil, waitForPageIdle, check, checkEqual, openPage, screenshot, run } = require('./harness');

run(async context => {
    const request = context.request;
    const api = args.base + '/api/v1';
    const config = await (await request.get(api + '/vector/config')).json();
    Object.assign(config, { enabled: true, storage_path: args.vectors });
    Object.assign(config.embedding, { type: 0, url: args['embedding-url'], dimension: 64 });
    const put = await request.put(api + '/vector/config', { data: config });
    check(put.ok(), 'vector storage enabled with the remote embedder (' + put.status() + ' ' + (await put.text()) + ')');
    const masked = (await (await request.get(api + '/vector/config')).json()).embedding.url;
    check(!masked.includes('secret'), 'the configuration route masks the password: ' + masked);
    // The daemon probes the server in the background: wait until it has its answer.
    const health = async () => (await request.get(api + '/vector/health')).json();
    check(await waitUntil(async () => (await health()).embedding_available === false), 'the daemon finds the server unreachable');
    const said = 'The embedding server ' + masked + ' cannot be reached: ingest and search fail until it answers.';

    for (const size of SIZES) {
        const overview = await openPage(context, '/dashboard', { width: size.width, height: size.height });
        check(await waitForPageIdle(overview), 'overview loaded at ' + size.name);
        const row = await overview.$eval('#status-vector', r => Array.from(r.querySelectorAll('td')).map(td => td.textContent.trim()));
        checkEqual(row, ['Vector/RAG Storage', 'Embedding server unreachable', said], 'overview: the vector row names the unreachable server at ' + size.name);
        checkEqual(await overview.getAttribute('#status-vector .badge', 'class'), 'badge badge-danger', 'overview: as a fault, not in green');
        checkEqual(overview.errors, [], 'overview without script errors');
        await screenshot(overview, 'overview-embedding-unreachable-' + size.name);
        await overview.close();

        const page = await openPage(context, '/dashboard/vector', { width: size.width, height: size.height });
        check(await waitForPageIdle(page), 'vector page loaded at ' + size.name);
        checkEqual([await page.textContent('#vector-status .badge'), await page.textContent('#vector-status .status-detail')],
            ['Embedding server unreachable', said], 'vector page: the status names the unreachable server at ' + size.name);
        checkEqual(await page.getAttribute('#vector-status .badge', 'class'), 'badge badge-danger', 'vector page: as a fault, not in green');
        checkEqual(page.errors, [], 'vector page without script errors');
        await screenshot(page, 'vector-embedding-unreachable-' + size.name);
        await page.close();
    }
});
