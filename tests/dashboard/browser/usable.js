// Readable and operable on every page: fields carry accessible names, links read on the dark
// cards, dialogs close on Escape and on their backdrop and open afresh, and the sidebar's column
// runs down long pages.
'use strict';
const { args, waitForPageIdle, check, checkEqual, openPage, screenshot, run } = require('./harness');

const PAGES = ['/dashboard', '/dashboard/nfs', '/dashboard/storage', '/dashboard/databases', '/dashboard/vector',
    '/dashboard/science', '/dashboard/agents', '/dashboard/virozuzavi'];

// WCAG contrast of a link's colour against the first opaque background behind it.
function linkContrasts() {
    const rgb = text => (text.match(/[\d.]+/g) || []).map(Number);
    const lum = c => {
        const [r, g, b] = c.slice(0, 3).map(v => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    return Array.from(document.querySelectorAll('.main-content a:not(.btn), .modal a:not(.btn)')).map(a => {
        let el = a;
        let bg = null;
        while (el) {
            const c = rgb(getComputedStyle(el).backgroundColor);
            if (c.length === 3 || (c.length === 4 && c[3] === 1)) { bg = c; break; }
            el = el.parentElement;
        }
        const fg = rgb(getComputedStyle(a).color);
        const [hi, lo] = [lum(fg), lum(bg || [15, 23, 42])].sort((x, y) => y - x);
        return { text: a.textContent.trim(), ratio: (hi + 0.05) / (lo + 0.05) };
    });
}

run(async context => {
    for (const path of PAGES) {
        const page = await openPage(context, path);
        // Fields and links the page adds from its answers are checked too.
        check(await waitForPageIdle(page), path + ' loaded');
        const unnamed = await page.$$eval('input, select, textarea', els => els
            .filter(el => el.type !== 'hidden' && el.type !== 'file')
            .filter(el => !el.labels.length && !el.getAttribute('aria-label') && !el.getAttribute('aria-labelledby'))
            .map(el => el.id || el.outerHTML.slice(0, 60)));
        checkEqual(unnamed, [], path + ': every field has an accessible name');
        const unreadable = (await page.evaluate(linkContrasts)).filter(l => l.ratio < 4.5);
        checkEqual(unreadable, [], path + ': links read on their background');
        // The sidebar's column is as long as the page.
        const column = await page.evaluate(() => ({
            page: document.documentElement.scrollHeight,
            column: parseFloat(getComputedStyle(document.querySelector('.dashboard'), '::before').height),
        }));
        check(column.column >= column.page - 1, path + ': sidebar column runs the page\'s height (' + column.column + ' of ' + column.page + ')');
        checkEqual(page.errors, [], path + ' without script errors');
        await page.close();
    }

    // Labels are tied to their fields: clicking "Tenant ID" focuses its field.
    const storage = await openPage(context, '/dashboard/storage');
    await storage.click('text=Add Tenant');
    await storage.click('#add-tenant-modal label:text-is("Tenant ID")');
    checkEqual(await storage.evaluate(() => document.activeElement.id), 'tenant-id', 'label focuses its field');
    // Escape closes; the dialog opens afresh.
    await storage.fill('#tenant-id', 'typed');
    await storage.fill('#tenant-quota', '7');
    await storage.keyboard.press('Escape');
    check(!(await storage.isVisible('#add-tenant-modal')), 'Escape closes the dialog');
    await storage.click('text=Add Tenant');
    checkEqual([await storage.inputValue('#tenant-id'), await storage.inputValue('#tenant-quota')], ['', '50'], 'reopened dialog starts afresh');
    // A click on the backdrop closes; one inside the dialog does not.
    await storage.click('#add-tenant-modal .modal-header h3');
    check(await storage.isVisible('#add-tenant-modal'), 'a click inside keeps the dialog');
    await storage.mouse.click(5, 5);
    check(!(await storage.isVisible('#add-tenant-modal')), 'a click on the backdrop closes the dialog');
    await storage.close();

    // The data-source dialog's type choice returns to its start with its fields.
    const db = await openPage(context, '/dashboard/databases');
    // The type choices follow the daemon's connectors once their answer is in.
    check(await waitForPageIdle(db), 'databases page loaded its connectors');
    await db.click('text=Add Source');
    await db.selectOption('#src-type', 'postgresql');
    check(await db.isVisible('#src-host'), 'server fields for PostgreSQL');
    await db.keyboard.press('Escape');
    await db.click('text=Add Source');
    checkEqual(await db.inputValue('#src-type'), 'sqlite', 'type back to SQLite');
    check(await db.isVisible('#src-path') && !(await db.isVisible('#src-host')), 'file field shown again');
    await db.close();

    // The VirOzuzAvi page's own dialogs close on Escape too.
    const tools = await openPage(context, '/dashboard/virozuzavi');
    await tools.click('text=Add Forge');
    check(await tools.isVisible('#add-forge-modal'), 'forge dialog open');
    await tools.fill('#forge-alias', 'home');
    await tools.keyboard.press('Escape');
    check(!(await tools.isVisible('#add-forge-modal')), 'Escape closes the forge dialog');
    await tools.click('text=Add Forge');
    checkEqual(await tools.inputValue('#forge-alias'), '', 'forge dialog opens afresh');
    await tools.close();

    // The links of the Quick Status table, on the overview.
    const overview = await openPage(context, '/dashboard');
    // The status rows are rewritten from the daemon's answers: check the links they keep.
    check(await waitForPageIdle(overview), 'overview loaded its status');
    const links = await overview.evaluate(linkContrasts);
    check(links.length >= 3 && links.every(l => l.ratio >= 4.5), 'Quick Status links readable: ' + JSON.stringify(links));
    await screenshot(overview, 'overview-links');
    await overview.close();
});
