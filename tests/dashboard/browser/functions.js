// The page functions of the NFS, vector and scientific APIs pages. Their routes belong to other
// services, so the browser answers them with stand-ins shaped as those routes answer; the checks
// are on what the pages send and show.
'use strict';
const { args, waitUntil, waitForPageIdle, check, checkEqual, openPage, fakeRoute, screenshot, waitForToast, run } = require('./harness');

function nfsStandIn() {
    const state = {
        enabled: false,
        global: { nfs_port: 2049, num_workers: 16, domain_name: 'localdomain', log_level: 'EVENT', lease_lifetime: 90,
            grace_period: 90, recv_hiwat: 1048576, send_hiwat: 1048576, fsal_name: 'VFS' },
        exports: [{ export_id: 7, path: '/srv/<x>', pseudo_path: '/x', clients: [{ clients: '10.0.0.0/8', access_type: 'RW', root_squash: true }], nfs_v3: true, nfs_v4: true }],
        remote_mounts: [{ id: 'dw2', name: 'Worker <2>', remote_host: '10.0.0.2', remote_port: 2049, remote_path: '/', local_mount_point: '/mnt/dw2', read_only: true, auto_mount: true, rsize: 1048576, wsize: 1048576 }],
        cluster: { enabled: false },
    };
    return {
        state,
        handle(call) {
            const path = new URL(call.url).pathname.replace('/api/v1/nfs', '');
            if (path === '/config' && call.method === 'GET') return { json: state };
            if (path === '/config' && call.method === 'PUT') {
                state.enabled = call.body.enabled; state.global = call.body.global;
                state.exports = call.body.exports || []; state.remote_mounts = call.body.remote_mounts || [];
                state.cluster = call.body.cluster;
                return { json: { status: 'updated' } };
            }
            if (path === '/exports' && call.method === 'POST') {
                if (state.exports.some(e => e.export_id === call.body.export_id)) return { status: 400, json: { error: 'Export ID already exists' } };
                state.exports.push(call.body);
                return { status: 201, json: { status: 'created', export_id: call.body.export_id } };
            }
            const exp = path.match(/^\/exports\/(\d+)$/);
            if (exp && call.method === 'DELETE') {
                const before = state.exports.length;
                state.exports = state.exports.filter(e => String(e.export_id) !== exp[1]);
                return state.exports.length < before ? { json: { status: 'deleted' } } : { status: 404, json: { error: 'Export not found' } };
            }
            if (path === '/mounts' && call.method === 'POST') { state.remote_mounts.push(call.body); return { status: 201, json: { status: 'created' } }; }
            if (path === '/ganesha-conf') return { json: { config: 'EXPORT { Export_Id = 7; }' } };
            return { status: 404, json: { error: 'Not found' } };
        },
    };
}

async function nfsPage(context) {
    const nfs = nfsStandIn();
    const p = await context.newPage();
    p.errors = [];
    p.on('pageerror', e => p.errors.push(e.message));
    const calls = await fakeRoute(p, '**/api/v1/nfs/**', call => nfs.handle(call));
    await p.goto(args.base + '/dashboard/nfs');
    await p.locator('#exports-table td', { hasText: '/srv/<x>' }).waitFor();

    checkEqual(await p.inputValue('#nfs-log-level'), 'NIV_EVENT', 'level "EVENT" chooses the Event option');
    check(await p.locator('#mounts-table td', { hasText: 'Worker <2>' }).count() === 1, 'mount name shown as text');
    checkEqual(await p.locator('#mounts-table .badge').textContent(), 'RO', 'read-only mount badge');

    await p.fill('#nfs-workers', '32');
    await p.selectOption('#nfs-log-level', 'NIV_DEBUG');
    await p.click('text=Save Settings');
    await waitForToast(p, 'NFS configuration saved');
    const put = calls.filter(c => c.method === 'PUT').pop();
    checkEqual(put.body.global.num_workers, 32, 'save sends the form values');
    checkEqual(put.body.global.log_level, 'DEBUG', 'save writes the level in the configuration\'s form');
    checkEqual(put.body.global.fsal_name, 'VFS', 'save keeps global settings the form does not show');
    checkEqual([put.body.exports.length, put.body.remote_mounts.length], [1, 1], 'save keeps exports and mounts');

    await p.click('text=Add Export');
    await p.fill('#exp-id', '101');
    await p.fill('#exp-path', '/data/new');
    await p.uncheck('#exp-v3');
    await p.click('#add-export-modal button.btn-primary');
    await waitForToast(p, 'Export added');
    await p.locator('#exports-table td', { hasText: '/data/new' }).waitFor();
    const added = calls.find(c => c.method === 'POST' && c.url.endsWith('/nfs/exports'));
    checkEqual(added.body.clients, [{ clients: '*', access_type: 'RW', root_squash: true }], 'export clients default to *');
    checkEqual([added.body.nfs_v3, added.body.nfs_v4], [false, true], 'export protocols from the check boxes');

    // The dialog opens afresh; a duplicate id: the error shows and the list stays.
    await p.click('text=Add Export');
    checkEqual([await p.inputValue('#exp-id'), await p.inputValue('#exp-path'), await p.isChecked('#exp-v3')], ['100', '', true], 'export dialog opens afresh');
    await p.fill('#exp-id', '101');
    await p.click('#add-export-modal button.btn-primary');
    await waitForToast(p, 'Export ID already exists');
    check(true, 'duplicate export reported');
    await p.click('#add-export-modal .modal-close');

    p.once('dialog', d => { checkEqual(d.message(), 'Delete export 7?', 'delete asks first'); d.accept(); });
    await p.locator('#exports-table tr', { hasText: '/srv/<x>' }).locator('button', { hasText: 'Delete' }).click();
    await waitForToast(p, 'Export deleted');
    check(await waitUntil(async () => (await p.locator('#exports-table td', { hasText: '/srv/<x>' }).count()) === 0), 'deleted export leaves the table');
    checkEqual(await p.locator('#exports-table button', { hasText: 'Edit' }).count(), 0, 'no Edit button without an edit route');

    await p.click('text=Preview Config');
    await p.locator('#ganesha-config-modal.show').waitFor();
    checkEqual(await p.textContent('#ganesha-config-preview'), 'EXPORT { Export_Id = 7; }', 'ganesha preview');
    checkEqual(p.errors, [], 'NFS page without script errors');
    await screenshot(p, 'nfs');
    await p.close();
}

async function vectorPage(context) {
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', e => page.errors.push(e.message));
    let stored = { enabled: true, backend: 'sqlite', storage_path: '/var/lib/korvax/vectors', embedding: { type: 'local', url: 'http://127.0.0.1:11434', model: 'hash', dimension: 384, batch_size: 32 }, chunk_size: 400, chunk_overlap: 40, semantic_chunking: false, max_batch_size: 100, search_threads: 4 };
    const namespaces = [];
    let refuseSaves = false;
    const longText = '<img src=x onerror="window.pwned=1">' + 'a'.repeat(301);
    const calls = await fakeRoute(page, '**/api/v1/vector/**', call => {
        const path = new URL(call.url).pathname.replace('/api/v1/vector', '');
        if (path === '/config' && call.method === 'GET') return { json: stored };
        // A proxy in front of the daemon refuses saves while `refuseSaves` is set.
        if (path === '/config' && refuseSaves) return { status: 403, text: '<html><body>Forbidden</body></html>' };
        if (path === '/config') { stored = call.body; return { json: { status: 'updated' } }; }
        if (path === '/health') return { json: { status: 'healthy', enabled: true, backend: 'sqlite', embedding_available: true, embedding_provider: 'local' } };
        if (path === '/metrics') return { json: { total_documents: 3, total_embeddings: 9, total_searches: 2, total_adds: 3, total_deletes: 0, avg_embedding_time_ms: 1, avg_search_time_ms: 1, errors: 0 } };
        if (path === '/namespaces/default' && call.method === 'GET') return { json: namespaces };
        if (path === '/namespaces/default' && call.method === 'POST') {
            namespaces.push({ id: call.body.id, name: call.body.name, document_count: 0, total_chunks: 0, embedding_dim: 384 });
            return { status: 201, json: { status: 'created' } };
        }
        if (path === '/ingest') return { json: { success: true, error: '', added_count: 2 } };
        if (path === '/search') return { json: { success: true, error: '', count: 1, search_time_ms: 3, total_searched: 2,
            results: [{ id: 'doc<1>', content: longText, source: '<s>', score: 0.87654321, distance: 0.12345679 }] } };
        return { status: 404, json: { error: 'Not found' } };
    });
    await page.route('**/api/v1/data/cluster-resources', r => r.fulfill({ status: 404, body: '{}' }));
    await page.goto(args.base + '/dashboard/vector');
    await page.locator('#vector-status .badge', { hasText: 'Running' }).waitFor();
    check(true, 'status "healthy" shows Running');
    // Health, metrics and configuration arrive by separate requests: wait for the other two.
    await waitUntil(async () => (await page.textContent('#total-embeddings')) !== '-' &&
        calls.some(c => c.url.endsWith('/vector/config')) && (await page.inputValue('#chunk-size')) !== '500');
    checkEqual(await page.textContent('#total-embeddings'), '9', 'figures from the metrics route');
    checkEqual([await page.inputValue('#embedding-model'), await page.inputValue('#chunk-size'), await page.isChecked('#semantic-chunking')], ['hash', '400', false], 'form filled from the configuration');

    await page.fill('#chunk-size', '600');
    await page.click('text=Save Configuration');
    await waitForToast(page, 'Vector configuration saved');
    const put = calls.filter(c => c.method === 'PUT').pop();
    checkEqual([put.body.backend, put.body.storage_path, put.body.embedding.type, put.body.chunk_size], ['sqlite', '/var/lib/korvax/vectors', 'local', 600], 'save keeps backend, storage path and embedding type');

    // A save refused on its way (by a proxy, not by the daemon): the switch and the form show
    // what the daemon holds, not what was clicked and typed.
    refuseSaves = true;
    await page.fill('#chunk-size', '650');
    await page.click('#vector-enabled + .slider');
    checkEqual((await waitForToast(page, 'HTTP 403')).className, 'alert alert-danger', 'a refused save is an error');
    check(await waitForPageIdle(page), 'vector page handled the answers after the refused save');
    checkEqual([await page.isChecked('#vector-enabled'), await page.inputValue('#chunk-size')], [stored.enabled, String(stored.chunk_size)],
        'after a refused save the switch and the form show the stored configuration');
    refuseSaves = false;

    // The periodic refresh leaves a form being edited alone.
    await page.fill('#chunk-size', '777');
    const gets = calls.filter(c => c.url.endsWith('/vector/config') && c.method === 'GET').length;
    const metrics = calls.filter(c => c.url.endsWith('/vector/metrics')).length;
    await page.evaluate(() => runPageLoaders(false));
    await waitUntil(() => calls.filter(c => c.url.endsWith('/vector/metrics')).length > metrics);
    check(calls.filter(c => c.url.endsWith('/vector/config') && c.method === 'GET').length > gets, 'refresh reloads the configuration');
    checkEqual(await page.inputValue('#chunk-size'), '777', 'refresh keeps the value being typed');

    await page.click('text=Add Namespace');
    await page.fill('#ns-id', 'docs');
    await page.fill('#ns-name', 'Docs <main>');
    await page.click('#add-namespace-modal button.btn-primary');
    await waitForToast(page, 'Namespace created');
    await page.locator('#namespaces-table td', { hasText: 'Docs <main>' }).waitFor();
    check(true, 'created namespace listed with its name as text');
    await page.locator('#namespaces-table button', { hasText: 'View' }).click();
    checkEqual(await page.inputValue('#search-namespace'), 'docs', 'View points the search at the namespace');

    await page.click('text=Ingest Text');
    await page.fill('#ingest-text', 'some text');
    await page.click('#ingest-modal button.btn-primary');
    await waitForToast(page, 'Ingested 2 chunks');
    const ingest = calls.find(c => c.url.endsWith('/ingest'));
    checkEqual([ingest.body.source, ingest.body.namespace_id], ['manual-input', 'default'], 'ingest defaults');

    await page.fill('#search-query', 'hello');
    await page.click('#vector-settings button:text-is("Search")');
    await page.locator('.search-result').waitFor();
    checkEqual(await page.textContent('.search-content'), longText.substring(0, 300) + '...', 'content cut at 300 characters, shown as text');
    check(await page.locator('.search-result .badge', { hasText: 'Score: 0.8765' }).count() === 1, 'score with four decimals');
    checkEqual(await page.evaluate(() => window.pwned), undefined, 'markup in content does not run');
    checkEqual(page.errors, [], 'vector page without script errors');
    await screenshot(page, 'vector');
    await page.close();
}

async function sciencePage(context) {
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', e => page.errors.push(e.message));
    const keys = { nasa: 'abcdef123456', myapi: 'zzzz9999' };
    const mask = k => k.length > 4 ? '*'.repeat(k.length - 4) + k.slice(-4) : k;
    const calls = await fakeRoute(page, '**/api/v1/science/**', call => {
        const path = new URL(call.url).pathname.replace('/api/v1/science', '');
        if (path === '/connectors') return { json: [
            { id: 'nasa', name: 'NASA', category: 'astronomy', requires_api_key: true, available: true, rate_limit_rpm: 60 },
            { id: 'omim', name: 'OMIM <x>', category: 'genomics', requires_api_key: true, available: true, rate_limit_rpm: 60 },
            { id: 'pdb', name: 'PDB', category: 'genomics', requires_api_key: false, available: true, rate_limit_rpm: 60 }] };
        if (path === '/api-keys' && call.method === 'GET') {
            const masked = {}; Object.keys(keys).forEach(k => { masked[k] = mask(keys[k]); });
            return { json: { keys: masked } };
        }
        if (path === '/api-keys') {
            Object.entries(call.body.keys).forEach(([k, v]) => { if (v && !v.includes('*')) keys[k] = v; });
            return { json: { success: true, message: 'API keys saved' } };
        }
        if (path === '/query') return { status: 400, json: { success: false, error: 'Unknown provider: <nope>', data: null } };
        return { status: 404, json: { error: 'Scientific endpoint not found' } };
    });
    await page.goto(args.base + '/dashboard/science');
    await page.locator('#providers-table td', { hasText: 'OMIM <x>' }).waitFor();
    checkEqual([await page.textContent('#total-providers'), await page.textContent('#total-categories'),
        await page.textContent('#authenticated-providers'), await page.textContent('#available-providers')], ['3', '2', '1', '2'], 'provider figures');
    checkEqual(await page.locator('#providers-table button', { hasText: 'Configure' }).count(), 1, 'Configure only for a provider without key');
    checkEqual(await page.inputValue('#key-nasa'), '', 'key fields start empty');

    await page.click('button:text-is("Refresh")');
    await waitForToast(page, 'API keys loaded');
    checkEqual(await page.inputValue('#key-nasa'), '********3456', 'Refresh fills the masked key');
    checkEqual(await page.inputValue('#key-custom-name-1'), 'myapi', 'unknown provider becomes a custom entry');
    await page.fill('#key-ebird', 'ebird-key');
    await page.click('button:text-is("Save All")');
    await waitForToast(page, '3 API keys saved successfully');
    checkEqual(keys, { nasa: 'abcdef123456', myapi: 'zzzz9999', ebird: 'ebird-key' }, 'masked keys sent back change nothing');

    await page.fill('#query-params', '{ not json');
    const before = calls.length;
    await page.click('text=Execute Query');
    await waitForToast(page, 'Invalid JSON parameters');
    checkEqual(calls.filter(c => c.url.endsWith('/query')).length, 0, 'invalid parameters send nothing');
    await page.fill('#query-params', '');
    await page.click('text=Execute Query');
    await page.locator('#query-results .alert-danger').waitFor();
    checkEqual(await page.textContent('#query-results .alert-danger'), 'Unknown provider: <nope>', 'query error shown as text');
    checkEqual(calls.filter(c => c.url.endsWith('/query')).pop().body.params, {}, 'empty parameters send {}');
    check(calls.length > before, 'query sent');
    checkEqual(page.errors, [], 'science page without script errors');
    await screenshot(page, 'science');
    await page.close();
}

run(async context => {
    await nfsPage(context);
    await vectorPage(context);
    await sciencePage(context);
});
